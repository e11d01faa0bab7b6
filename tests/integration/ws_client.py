"""A minimal RFC 6455 WebSocket client over a Unix-domain socket.

It performs the opening handshake as raw HTTP/1.1, sends masked (or, for
negative tests, unmasked) frames, and reads the server's frames with a
deadline. Messages split into continuation frames are put back together;
control frames that arrive in between are kept in `control`.
"""

import base64
import hashlib
import json
import os
import select
import socket
import struct
import time

from harness import IncompleteResponse, build_request, parse_one_response

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY = 0x0, 0x1, 0x2
OP_CLOSE, OP_PING, OP_PONG = 0x8, 0x9, 0xA


def new_key():
    return base64.b64encode(os.urandom(16)).decode("ascii")


def accept_value(key):
    """The Sec-WebSocket-Accept value that answers `key`."""
    k = key if isinstance(key, bytes) else key.encode("latin-1")
    return base64.b64encode(hashlib.sha1(k + WS_GUID).digest()).decode("ascii")


def handshake_headers(key, extra=(), omit=()):
    """The usual opening-handshake headers plus `extra`; names in `omit`
    (lower case) are left out."""
    base = [("Connection", "Upgrade"), ("Upgrade", "websocket"),
            ("Sec-WebSocket-Key", key), ("Sec-WebSocket-Version", "13")]
    omit = {n.lower() for n in omit}
    return [(n, v) for n, v in base if n.lower() not in omit] + list(extra)


def encode_frame(opcode, payload=b"", fin=True, mask=True, rsv=0):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack(">BB", first, mbit | n)
    elif n < 65536:
        head = struct.pack(">BBH", first, mbit | 126, n)
    else:
        head = struct.pack(">BBQ", first, mbit | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + _xor(payload, key)


def _xor(data, key):
    if not data:
        return b""
    reps = len(data) // 4 + 1
    k = int.from_bytes((key * reps)[:len(data)], "big")
    return (int.from_bytes(data, "big") ^ k).to_bytes(len(data), "big")


class Frame:
    def __init__(self, fin, rsv, opcode, masked, payload):
        self.fin = fin
        self.rsv = rsv
        self.opcode = opcode
        self.masked = masked
        self.payload = payload

    @property
    def text(self):
        return self.payload.decode("utf-8")

    def json(self):
        return json.loads(self.payload.decode("utf-8"))

    def __repr__(self):
        body = self.payload if len(self.payload) <= 200 else self.payload[:200] + b"..."
        return f"Frame(op={self.opcode:#x}, fin={self.fin}, len={len(self.payload)}, {body!r})"


class WsClosed(Exception):
    """The server closed the connection; `frames` holds what came before."""

    def __init__(self, frames=()):
        super().__init__(f"connection closed by the server after {list(frames)!r}")
        self.frames = list(frames)


class WsRefused(AssertionError):
    def __init__(self, response):
        super().__init__(f"WebSocket handshake refused: {response!r}")
        self.response = response


class WsClient:
    """One open WebSocket. Build it with `connect` or `try_connect`."""

    def __init__(self, sock, buf, response, key, timeout):
        self.sock = sock
        self.buf = buf
        self.response = response
        self.key = key
        self.timeout = timeout
        self.eof = False
        self.control = []          # control frames seen while reading messages
        self._fragments = None     # (opcode, [payloads]) of a message in progress

    # -- opening ------------------------------------------------------------

    @classmethod
    def try_connect(cls, sock_path, target, headers=(), timeout=5.0, key=None,
                    method="GET", omit=(), raw_headers=None):
        """Send an opening handshake; returns (response, client or None).

        headers: extra header lines added to the usual ones.
        raw_headers: when given, exactly these header lines are sent (besides Host).
        """
        key = key or new_key()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(sock_path)
        hdrs = raw_headers if raw_headers is not None else handshake_headers(key, headers, omit)
        sock.sendall(build_request(method, target, hdrs))
        buf = b""
        deadline = time.monotonic() + timeout
        while True:
            try:
                resp, used = parse_one_response(buf, head=(method == "HEAD"))
                if (resp.status == 101 or method == "HEAD"
                        or resp.header("content-length") is not None):
                    break
            except IncompleteResponse:
                pass
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                sock.close()
                raise AssertionError(f"no complete handshake answer within {timeout}s: {buf!r}")
            sock.settimeout(remaining)
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                try:
                    resp, used = parse_one_response(buf, head=(method == "HEAD"))
                    break
                except IncompleteResponse:
                    sock.close()
                    raise AssertionError(f"connection closed during the handshake: {buf!r}")
            buf += chunk
        if resp.status != 101:
            sock.close()
            return resp, None
        return resp, cls(sock, buf[used:], resp, key, timeout)

    @classmethod
    def connect(cls, sock_path, target, headers=(), timeout=5.0, **kw):
        resp, client = cls.try_connect(sock_path, target, headers, timeout, **kw)
        if client is None:
            raise WsRefused(resp)
        return client

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.abort()
        return False

    # -- sending ------------------------------------------------------------

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def send_frame(self, opcode, payload=b"", fin=True, mask=True, rsv=0):
        return self.send_raw(encode_frame(opcode, payload, fin, mask, rsv))

    def send_text(self, text):
        return self.send_frame(OP_TEXT, text)

    def send_json(self, obj):
        return self.send_text(json.dumps(obj, separators=(",", ":")))

    def send_binary(self, data):
        return self.send_frame(OP_BINARY, data)

    def send_ping(self, payload=b""):
        return self.send_frame(OP_PING, payload)

    def send_pong(self, payload=b""):
        return self.send_frame(OP_PONG, payload)

    def send_close(self, code=1000, reason=b""):
        payload = b"" if code is None else struct.pack(">H", code) + reason
        return self.send_frame(OP_CLOSE, payload)

    def abort(self):
        """Drop the connection without a closing handshake."""
        try:
            self.sock.close()
        except OSError:
            pass

    # -- receiving ----------------------------------------------------------

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out waiting for a frame")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.eof = True
        self.buf += chunk

    def _parse_frame(self):
        b = self.buf
        if len(b) < 2:
            return None
        first, second = b[0], b[1]
        n = second & 0x7F
        pos = 2
        if n == 126:
            if len(b) < 4:
                return None
            n = struct.unpack(">H", b[2:4])[0]
            pos = 4
        elif n == 127:
            if len(b) < 10:
                return None
            n = struct.unpack(">Q", b[2:10])[0]
            pos = 10
        masked = bool(second & 0x80)
        key = b""
        if masked:
            if len(b) < pos + 4:
                return None
            key = b[pos:pos + 4]
            pos += 4
        if len(b) < pos + n:
            return None
        payload = b[pos:pos + n]
        if masked:
            payload = _xor(payload, key)
        self.buf = b[pos + n:]
        return Frame(bool(first & 0x80), (first >> 4) & 0x7, first & 0x0F, masked, payload)

    def recv_frame(self, timeout=None):
        """The next frame as it is on the wire. Raises WsClosed at end of
        stream and socket.timeout when nothing complete arrives in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            frame = self._parse_frame()
            if frame is not None:
                return frame
            if self.eof:
                raise WsClosed()
            self._fill(deadline)

    def recv_message(self, timeout=None):
        """The next data message (text or binary, fragments joined) or Close
        frame. Ping and pong frames are kept in `control` and skipped."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            frame = self.recv_frame(max(0.0, deadline - time.monotonic()))
            if frame.opcode in (OP_PING, OP_PONG):
                self.control.append(frame)
                continue
            if frame.opcode == OP_CLOSE:
                return frame
            if frame.opcode == OP_CONT:
                if self._fragments is None:
                    raise AssertionError(f"continuation frame without a message: {frame!r}")
                self._fragments[1].append(frame.payload)
            else:
                if self._fragments is not None:
                    raise AssertionError(f"new message inside a fragmented one: {frame!r}")
                self._fragments = (frame.opcode, [frame.payload])
            if frame.fin:
                opcode, parts = self._fragments
                self._fragments = None
                return Frame(True, 0, opcode, False, b"".join(parts))

    def recv_text(self, timeout=None):
        """The next message, which must be a text message; returns its text."""
        msg = self.recv_message(timeout)
        if msg.opcode != OP_TEXT:
            raise AssertionError(f"expected a text message, got {msg!r}")
        return msg.text

    def recv_json(self, timeout=None):
        return json.loads(self.recv_text(timeout))

    def recv_texts(self, count, timeout=None):
        """`count` text messages, read within one overall deadline."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        out = []
        while len(out) < count:
            try:
                out.append(self.recv_text(max(0.0, deadline - time.monotonic())))
            except socket.timeout:
                raise AssertionError(f"got {len(out)} of {count} messages; last: {out[-3:]!r}")
        return out

    def quiet_for(self, seconds):
        """True when no frame arrives and the connection stays open for
        `seconds`; False as soon as either happens (the frame stays unread)."""
        if self.buf or self.eof:
            return False
        r, _, _ = select.select([self.sock], [], [], seconds)
        return not r

    def wait_closed(self, timeout=None):
        """Read until the server closes the connection; returns the frames
        that came before. Fails if it stays open for `timeout` seconds."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        frames = []
        while True:
            try:
                frames.append(self.recv_frame(max(0.0, deadline - time.monotonic())))
            except WsClosed:
                return frames
            except socket.timeout:
                raise AssertionError(
                    f"connection still open after {timeout}s; frames so far: {frames!r}")
