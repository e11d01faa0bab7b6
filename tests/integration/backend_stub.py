"""A scripted stand-in for the backend service's rpc.sock.

The stub listens on <sock_dir>/olve_assistance/rpc.sock in a background
thread. Every accepted connection gets its own thread, which reads one full
request (head plus Content-Length body; no body when the head has no
Content-Length), records the bytes, and then plays an action:

    Reply(data, pieces=..., delay=..., gate=...)  send the bytes, then close
    Stall()                                        never answer; note when the peer closes
    CloseNow()                                     close without answering
    HangUpAfterHead()                              close once the request head is in, without
                                                   reading the body (only as a queued action)
    Stream(head, total, chunk)                     send a head and `total` body bytes
                                                   in chunks, then close

Which action a connection gets: the next one queued with push(), otherwise
the result of the `script` callable (given the request bytes) when one is
set, otherwise the default action.
"""

import os
import socket
import threading
import time

RPC_SOCK_REL = os.path.join("olve_assistance", "rpc.sock")


def rpc_sock_path(sock_dir):
    return os.path.join(sock_dir, RPC_SOCK_REL)


def http_answer(status_line, headers=(), body=b""):
    """Backend answer bytes: status line, header lines, empty line, body."""
    def b(x):
        return x if isinstance(x, bytes) else x.encode("latin-1")
    head = b(status_line) + b"\r\n" + b"".join(b(n) + b": " + b(v) + b"\r\n" for n, v in headers)
    return head + b"\r\n" + b(body)


class Reply:
    """Send `data` (in `pieces` parts, `delay` seconds apart), then close.

    data: bytes, or a list of byte strings that are sent as separate pieces.
    gate: a threading.Event to wait for before sending anything.
    hold: a threading.Event to wait for after the first piece (to observe
      streaming before the rest arrives).
    """

    def __init__(self, data, pieces=1, delay=0.0, gate=None, hold=None):
        self.data = data
        self.pieces = max(1, pieces)
        self.delay = delay
        self.gate = gate
        self.hold = hold

    def play(self, conn, exchange):
        if self.gate is not None and not _wait_or_peer_close(conn, exchange, self.gate):
            return
        if isinstance(self.data, list):
            parts = self.data
        else:
            n = len(self.data)
            step = max(1, -(-n // self.pieces))
            parts = [self.data[i:i + step] for i in range(0, n, step)] or [b""]
        for i, part in enumerate(parts):
            if i:
                if self.hold is not None and i == 1:
                    self.hold.wait(30)
                if self.delay:
                    time.sleep(self.delay)
            if not _send(conn, exchange, part):
                return
        exchange.sent_all = True


class Stall:
    """Never answer; record the moment the peer closes its side."""

    def play(self, conn, exchange):
        _wait_or_peer_close(conn, exchange, None)


class CloseNow:
    """Close without sending a byte."""

    def play(self, conn, exchange):
        exchange.sent_all = True


class HangUpAfterHead:
    """Close as soon as the request head has arrived, leaving the body unread,
    so that a sender of a large body finds the connection gone."""

    head_only = True

    def play(self, conn, exchange):
        exchange.sent_all = True


class Stream:
    """Send `head`, then `total` body bytes in `chunk`-sized pieces, then close.

    The body is a repeating pattern, so a receiver can check it without the
    stub keeping it: byte i of the body is body_byte(i).
    """

    def __init__(self, head, total, chunk=1 << 20):
        self.head = head
        self.total = total
        self.chunk = chunk

    def play(self, conn, exchange):
        if not _send(conn, exchange, self.head):
            return
        block = pattern_bytes(0, self.chunk)
        sent = 0
        while sent < self.total:
            n = min(self.chunk, self.total - sent)
            if not _send(conn, exchange, block[:n] if n < self.chunk else block):
                return
            sent += n
            exchange.body_sent = sent
        exchange.sent_all = True


PATTERN = bytes(range(251))  # a prime length, so chunk boundaries shift the pattern


def pattern_bytes(offset, length):
    """Bytes offset..offset+length of the repeating body pattern. Chunks of a
    Stream all start at pattern offset 0, so `chunk` should be a multiple of
    len(PATTERN) when a receiver checks a multi-chunk body."""
    start = offset % len(PATTERN)
    reps = (start + length) // len(PATTERN) + 1
    return (PATTERN * reps)[start:start + length]


def _send(conn, exchange, data):
    try:
        conn.sendall(data)
        return True
    except OSError:
        exchange.mark_peer_closed()
        return False


def _wait_or_peer_close(conn, exchange, event):
    """Wait for `event` (or forever when None) while watching for the peer
    closing. Returns True when the event fired first."""
    conn.settimeout(0.02)
    while not exchange.stub_stopping.is_set():
        if event is not None and event.is_set():
            conn.settimeout(None)
            return True
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            exchange.mark_peer_closed()
            return False
        exchange.extra += chunk
    return False


class Exchange:
    """What happened on one backend connection."""

    def __init__(self, index, stopping):
        self.index = index
        self.accepted_at = time.monotonic()
        self.request = b""          # every byte read up to the end of the request
        self.request_complete = threading.Event()
        self.request_complete_at = None
        self.extra = b""            # bytes received after the request (while stalling)
        self.peer_closed_at = None
        self.peer_closed = threading.Event()
        self.sent_all = False
        self.body_sent = 0
        self.finished = threading.Event()
        self.stub_stopping = stopping

    def mark_peer_closed(self):
        if self.peer_closed_at is None:
            self.peer_closed_at = time.monotonic()
        self.peer_closed.set()

    @property
    def body(self):
        end = self.request.find(b"\r\n\r\n")
        return self.request[end + 4:] if end >= 0 else b""

    @property
    def head(self):
        end = self.request.find(b"\r\n\r\n")
        return self.request[:end + 4] if end >= 0 else self.request

    def __repr__(self):
        return (f"Exchange#{self.index}(request={self.request[:300]!r}"
                f"{'...' if len(self.request) > 300 else ''}, complete={self.request_complete.is_set()}, "
                f"peer_closed={self.peer_closed.is_set()})")


def _content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, sep, value = line.partition(b":")
        if sep and name.strip().lower() == b"content-length":
            try:
                return int(value.strip())
            except ValueError:
                return 0
    return 0


class BackendStub:
    def __init__(self, sock_dir, default=None, path=None):
        self.path = path or rpc_sock_path(sock_dir)
        self.default = default or Reply(http_answer(
            "HTTP/1.1 200 OK", [("Content-Type", "application/json")], b"{}"))
        self.script = None
        self._queue = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self.exchanges = []
        self._stopping = threading.Event()
        self._listener = None
        self._threads = []
        self._conns = []

    # -- lifecycle ---------------------------------------------------------

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.path)
        sock.listen(128)
        sock.settimeout(0.05)
        self._listener = sock
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stopping.set()
        for t in self._threads[:1]:
            t.join(2)
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads[1:]:
            t.join(2)
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- scripting ---------------------------------------------------------

    def push(self, *actions):
        """Actions for the next connections, in order of acceptance."""
        with self._lock:
            self._queue.extend(actions)

    def _action_for(self, request):
        with self._lock:
            if self._queue:
                return self._queue.pop(0)
        if self.script is not None:
            return self.script(request)
        return self.default

    # -- observation -------------------------------------------------------

    def wait_exchanges(self, n, timeout=5.0, complete=True):
        """Wait until `n` connections have been accepted (and, with `complete`,
        their requests read); returns the list of exchanges so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.exchanges) < n:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"backend saw {len(self.exchanges)} connection(s), expected {n}: {self.exchanges}")
                self._cond.wait(remaining)
            got = list(self.exchanges)
        if complete:
            for ex in got[:n]:
                if not ex.request_complete.wait(max(0.0, deadline - time.monotonic())):
                    raise AssertionError(f"request not complete: {ex!r}")
        return got

    def count(self):
        with self._lock:
            return len(self.exchanges)

    # -- internals ---------------------------------------------------------

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                ex = Exchange(len(self.exchanges), self._stopping)
                self.exchanges.append(ex)
                self._conns.append(conn)
                self._cond.notify_all()
            t = threading.Thread(target=self._serve, args=(conn, ex), daemon=True)
            t.start()
            self._threads.append(t)

    def _read_request(self, conn, ex, head_only=False):
        conn.settimeout(30)
        need = None
        while True:
            if need is None:
                end = ex.request.find(b"\r\n\r\n")
                if end >= 0:
                    need = end + 4 + (0 if head_only else _content_length(ex.request[:end]))
            if need is not None and len(ex.request) >= need:
                return True
            try:
                chunk = conn.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                ex.mark_peer_closed()
                return False
            ex.request += chunk

    def _serve(self, conn, ex):
        try:
            with self._lock:
                queued = self._queue[0] if self._queue else None
            complete = self._read_request(conn, ex, getattr(queued, "head_only", False))
            ex.request_complete_at = time.monotonic()
            ex.request_complete.set()
            if complete:
                self._action_for(ex.request).play(conn, ex)
        finally:
            try:
                conn.close()
            except OSError:
                pass
            ex.finished.set()
