"""A stand-in for the backend's event stream, events.sock.

The stub listens on <sock_dir>/olve_assistance/events.sock and accepts the
server's subscriber connections in a background thread, noting when each
arrived. A test then writes to the newest connection: whole frames (a
4-byte big-endian body length, then the body), envelopes built from Python
values, or arbitrary bytes, and closes it when it wants the stream to end.
The server never writes on this socket; `wait_peer_closed` notices when it
gives a connection up.
"""

import json
import os
import socket
import struct
import threading
import time

EVENTS_SOCK_REL = os.path.join("olve_assistance", "events.sock")


def events_sock_path(sock_dir):
    return os.path.join(sock_dir, EVENTS_SOCK_REL)


def frame(body):
    """One frame: length prefix and body (bytes or str)."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return struct.pack(">I", len(body)) + body


def envelope_body(recipients, event):
    """An envelope as compact JSON; `event` is a dict, or already-encoded text
    for events that must keep their exact spelling."""
    ev = event if isinstance(event, (str, bytes)) else json.dumps(event, separators=(",", ":"),
                                                                  ensure_ascii=False)
    if isinstance(ev, bytes):
        ev = ev.decode("utf-8")
    return ('{"recipients":' + json.dumps(list(recipients)) + ',"event":' + ev
            + "}").encode("utf-8")


class Accepted:
    """One connection from the server's subscriber."""

    def __init__(self, sock, index):
        self.sock = sock
        self.index = index
        self.accepted_at = time.monotonic()
        self.accepted_wall = time.time()
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        """End the stream (the server sees end of file)."""
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def wait_peer_closed(self, timeout=5.0):
        """True once the server has closed its end of this connection."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return False
            except OSError:
                return True
            if not chunk:
                return True


class EventsStub:
    def __init__(self, sock_dir, path=None):
        self.path = path or events_sock_path(sock_dir)
        self.connections = []
        self._cond = threading.Condition()
        self._listener = None
        self._thread = None
        self._stop = threading.Event()

    # -- lifecycle ---------------------------------------------------------

    def listen(self):
        """Create the socket file and start accepting."""
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.path)
        sock.listen(16)
        sock.settimeout(0.02)
        self._listener = sock
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, args=(sock, self._stop),
                                        daemon=True)
        self._thread.start()
        return self

    start = listen

    def stop_listening(self):
        """Stop accepting and remove the socket file (open connections stay)."""
        if self._listener is None:
            return
        self._stop.set()
        self._thread.join(2)
        self._listener.close()
        self._listener = None
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def stop(self):
        self.stop_listening()
        with self._cond:
            conns = list(self.connections)
        for c in conns:
            c.close()

    def __enter__(self):
        return self.listen()

    def __exit__(self, *exc):
        self.stop()
        return False

    def _accept_loop(self, listener, stop):
        while not stop.is_set():
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.connections.append(Accepted(sock, len(self.connections)))
                self._cond.notify_all()

    # -- observation -------------------------------------------------------

    def wait_connections(self, n, timeout=5.0):
        """Wait until `n` connections have been accepted; returns the nth."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < n:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"subscriber connected {len(self.connections)} time(s), expected {n}")
                self._cond.wait(remaining)
            return self.connections[n - 1]

    def count(self):
        with self._cond:
            return len(self.connections)

    @property
    def current(self):
        with self._cond:
            if not self.connections:
                raise AssertionError("the subscriber has not connected")
            return self.connections[-1]

    # -- writing to the newest connection -----------------------------------

    def send_raw(self, data):
        self.current.send(data)

    def send_frame(self, body):
        self.current.send(frame(body))

    def send_envelope(self, recipients, event):
        self.current.send(frame(envelope_body(recipients, event)))

    def close_current(self):
        self.current.close()
