"""HTTP/1.1 over a Unix socket and the lookup of the binaries under test,
shared by the UI server's integration tests (tests/integration) and the
reference backend's (server/tests): raw request bytes on a fresh
connection, responses parsed as they arrive or read until the peer closes.
"""

import os
import select
import socket
import time
import unittest
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]


def binary_from_env(env_name, default):
    """The binary named by `env_name`, else `default`; relative to the checkout."""
    path = Path(os.environ.get(env_name, default))
    return path if path.is_absolute() else REPO_ROOT / path


def require_executable(path, hint=""):
    """`path` when it is an executable file; the test is skipped otherwise."""
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise unittest.SkipTest(f"{path.name} not found at {path}{hint}")
    return path


def build_request(method, target, headers=(), body=b"", version="HTTP/1.1", host=True):
    """Serialise a request. `headers` is a list of (name, value) with str or bytes."""
    def b(x):
        return x if isinstance(x, bytes) else x.encode("latin-1")

    out = [b(method) + b" " + b(target) + b" " + b(version) + b"\r\n"]
    names = {b(n).lower() for n, _ in headers}
    if host and b"host" not in names:
        out.append(b"Host: localhost\r\n")
    for name, value in headers:
        out.append(b(name) + b": " + b(value) + b"\r\n")
    if body and b"content-length" not in names and b"transfer-encoding" not in names:
        out.append(b"Content-Length: " + str(len(body)).encode() + b"\r\n")
    out.append(b"\r\n")
    return b"".join(out) + b(body)


class Response:
    def __init__(self, version, status, reason, raw_headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.raw_headers = raw_headers            # [(name as sent, value)]
        self.headers = [(n.lower(), v) for n, v in raw_headers]
        self.body = body
        self.raw_head = b""                       # status line and header lines as received

    def header(self, name, default=None):
        name = name.lower()
        for n, v in self.headers:
            if n == name:
                return v
        return default

    def header_all(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n == name]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return (f"Response({self.version} {self.status} {self.reason!r}, "
                f"headers={self.raw_headers!r}, body={self.body[:200]!r})")


class IncompleteResponse(Exception):
    pass


def parse_one_response(buf, head=False):
    """Parse one HTTP/1.x response from the start of `buf`.

    Returns (Response, bytes consumed) or raises IncompleteResponse when more
    data is needed. Interim 1xx answers are returned like any other.
    """
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        raise IncompleteResponse()
    head_block = buf[:end].decode("latin-1")
    pos = end + 4
    lines = head_block.split("\r\n")
    status_line = lines[0]
    parts = status_line.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise ValueError(f"bad status line {status_line!r}")
    version = parts[0]
    status = int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    raw_headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError(f"bad header line {line!r}")
        raw_headers.append((name, value.strip(" \t")))
    resp = Response(version, status, reason, raw_headers, b"")
    resp.raw_head = buf[:end + 2]
    if head or status in (204, 304) or 100 <= status < 200:
        return resp, pos
    te = (resp.header("transfer-encoding") or "").lower()
    if "chunked" in te:
        body = b""
        while True:
            nl = buf.find(b"\r\n", pos)
            if nl < 0:
                raise IncompleteResponse()
            size = int(buf[pos:nl].split(b";")[0].strip(), 16)
            pos = nl + 2
            if size == 0:
                trailer_end = buf.find(b"\r\n\r\n", pos - 2)
                if trailer_end < 0:
                    raise IncompleteResponse()
                pos = trailer_end + 4
                break
            if len(buf) < pos + size + 2:
                raise IncompleteResponse()
            body += buf[pos:pos + size]
            pos += size + 2
        resp.body = body
        return resp, pos
    cl = resp.header("content-length")
    if cl is None:
        # Delimited by close: everything that is left.
        resp.body = buf[pos:]
        return resp, len(buf)
    n = int(cl)
    if len(buf) < pos + n:
        raise IncompleteResponse()
    resp.body = buf[pos:pos + n]
    return resp, pos + n


def parse_responses(data, head_at=()):
    """Parse every complete response in `data`; `head_at` holds the indexes of
    responses that answer HEAD requests (no body). Returns (responses, rest)."""
    out = []
    while data:
        try:
            resp, used = parse_one_response(data, head=len(out) in head_at)
        except IncompleteResponse:
            break
        out.append(resp)
        data = data[used:]
    return out, data


class Conn:
    """One client connection to a Unix socket, with a read buffer."""

    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.timeout = timeout
        self.buf = b""
        self.eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        """Send everything; a peer that already closed is not an error here."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:  # peer closed or stopped reading (timeout)
            return False

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
        self.buf += chunk
        return chunk

    def read_response(self, head=False, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            try:
                resp, used = parse_one_response(self.buf, head=head)
                if resp.header("content-length") is not None or head or self.eof \
                        or resp.status in (204, 304) \
                        or "chunked" in (resp.header("transfer-encoding") or "").lower():
                    self.buf = self.buf[used:]
                    return resp
            except IncompleteResponse:
                pass
            if self.eof:
                raise AssertionError(f"connection closed before a full response; got {self.buf!r}")
            self._fill(deadline)

    def wait_closed(self, timeout=None):
        """Read until the peer closes. Returns the bytes received after what was
        already consumed, or raises AssertionError if the peer keeps it open."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.eof:
            try:
                self._fill(deadline)
            except socket.timeout:
                raise AssertionError(
                    f"connection still open after {timeout or self.timeout}s; pending={self.buf!r}")
        rest, self.buf = self.buf, b""
        return rest

    def is_open_after(self, seconds):
        """True if nothing arrives and the peer does not close within `seconds`."""
        r, _, _ = select.select([self.sock], [], [], seconds)
        if not r:
            return True
        self.sock.settimeout(0.5)
        try:
            chunk = self.sock.recv(65536, socket.MSG_PEEK)
        except ConnectionResetError:
            return False
        return bool(chunk)


def raw_exchange(sock_path, data, timeout=5.0, head_at=(), shutdown_write=False):
    """Send `data` on a fresh connection and read until the server closes or
    `timeout` passes. Returns (responses, closed, leftover_bytes)."""
    with Conn(sock_path, timeout) as conn:
        conn.send(data)
        if shutdown_write:
            try:
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        try:
            while not conn.eof:
                conn._fill(deadline)
        except socket.timeout:
            pass
        responses, rest = parse_responses(conn.buf, head_at)
        return responses, conn.eof, rest
