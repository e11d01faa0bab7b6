"""HTTP/2 with prior knowledge on ui.sock: curl for whole exchanges, raw
frames for the connection-level behaviour."""

import struct
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (H2Conn, H2_DATA, H2_GOAWAY, H2_HEADERS, H2_PING, H2_PREFACE, H2_SETTINGS,
                     H2_SETTINGS_ENABLE_CONNECT_PROTOCOL, Server, curl, curl_available,
                     curl_h2, h2_frame, h2_read_frames, h2_settings, h2_settings_values,
                     require_binary)

HEALTH_BODY = b'{"active_ws_connections":0,"service":"olve_assistance","status":"ok","version":"0.5.0"}'
NOT_FOUND_BODY = b"no route matched"

END_STREAM, END_HEADERS = 0x1, 0x4


def hpack_int(value, prefix_bits, first_byte=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = [first_byte | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal_block(headers):
    """Header block of literal fields without indexing and without Huffman coding."""
    out = b""
    for name, value in headers:
        n, v = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(n), 7) + n + hpack_int(len(v), 7) + v
    return out


def h2_request_frame(stream, method, path, extra=()):
    block = hpack_literal_block([(":method", method), (":scheme", "http"), (":path", path),
                                 (":authority", "localhost")] + list(extra))
    return h2_frame(H2_HEADERS, END_STREAM | END_HEADERS, stream, block)


HPACK_STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def hpack_status(block):
    """The :status of a response header block when it is the first field and
    coded without Huffman (as an indexed static entry or a literal with an
    indexed :status name); None when it cannot be read that simply."""
    if not block:
        return None
    first = block[0]
    if first & 0x80:
        return HPACK_STATIC_STATUS.get(first & 0x7F)
    if first & 0xC0 == 0x40:
        index, rest = first & 0x3F, block[1:]
    elif first & 0xF0 in (0x00, 0x10):
        index, rest = first & 0x0F, block[1:]
    else:
        return None
    if index not in HPACK_STATIC_STATUS or not rest or rest[0] & 0x80:
        return None
    length = rest[0] & 0x7F
    return int(rest[1:1 + length].decode())


class Http2TestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class CurlHttp2Test(Http2TestBase):
    def setUp(self):
        if not curl_available():
            self.skipTest("curl not installed")

    def h2(self, path, method=None, headers=(), data=None):
        resp = curl_h2(self.server.sock_path, path, method, headers, data)
        self.assertEqual(resp.version, "HTTP/2", resp)
        return resp

    def test_answers_over_http2(self):
        cases = [
            ("GET", "/health", (), None, 200, "application/json", HEALTH_BODY),
            ("GET", "/manifest", [("x-forwarded-prefix", "/ui/chat/")], None, 200,
             "application/json", None),
            ("POST", "/health", (), "{}", 405, None, b""),
            ("DELETE", "/.well-known/olveservice.json", (), None, 405, None, b""),
            ("GET", "/nope", (), None, 404, "text/plain; charset=utf-8", NOT_FOUND_BODY),
            ("PUT", "/health/", (), "x", 404, "text/plain; charset=utf-8", NOT_FOUND_BODY),
        ]
        for method, path, headers, data, status, ctype, body in cases:
            with self.subTest(method=method, path=path):
                resp = self.h2(path, method, headers, data)
                self.assertEqual(resp.status, status, resp)
                if ctype:
                    self.assertEqual(resp.header("content-type"), ctype)
                if status == 405:
                    self.assertEqual(resp.header("allow"), "GET,HEAD")
                if body is None:
                    self.assertIn(b'"base_path":"/ui/chat"', resp.body)
                else:
                    self.assertEqual(resp.body, body)
                self.assertEqual(resp.header("content-length"), str(len(resp.body)))
                self.assertIsNotNone(resp.header("date"))

    def test_head_over_http2(self):
        for path, status, length in (("/health", 200, len(HEALTH_BODY)),
                                     ("/nope", 404, len(NOT_FOUND_BODY))):
            with self.subTest(path=path):
                resp = self.h2(path, "HEAD")
                self.assertEqual(resp.status, status)
                self.assertEqual(resp.header("content-length"), str(length))
                self.assertEqual(resp.body, b"")

    def test_concurrent_connections(self):
        # Many HTTP/2 connections at once, one curl process each (this curl
        # cannot reuse a prior-knowledge connection for a second request, so
        # several simultaneous streams on one connection are sent as raw frames
        # below).
        paths = ["/health", "/manifest", "/nope", "/.well-known/olveservice.json"] * 4
        expected = {"/health": ("200", len(HEALTH_BODY)), "/nope": ("404", len(NOT_FOUND_BODY)),
                    "/manifest": ("200", None), "/.well-known/olveservice.json": ("200", None)}
        args = ["-o", "/dev/null", "-w", "%{http_version} %{response_code} %{size_download}"]
        with ThreadPoolExecutor(max_workers=len(paths)) as pool:
            procs = list(pool.map(lambda p: curl(self.server.sock_path, [p], args), paths))
        for path, proc in zip(paths, procs):
            with self.subTest(path=path):
                self.assertEqual(proc.returncode, 0, proc.stderr)
                version, code, size = proc.stdout.decode().split(" ")
                self.assertEqual((version, code), ("2", expected[path][0]))
                if expected[path][1] is not None:
                    self.assertEqual(int(size), expected[path][1])


class NoUpgradeTest(Http2TestBase):
    def test_h2c_upgrade_request_is_served_as_http1(self):
        resp = self.server.request("GET", "/health", [
            ("Connection", "Upgrade, HTTP2-Settings"), ("Upgrade", "h2c"),
            ("HTTP2-Settings", "AAMAAABkAARAAAAAAAIAAAAA")])
        self.assertEqual(resp.version, "HTTP/1.1")
        self.assertEqual((resp.status, resp.body), (200, HEALTH_BODY))


class RawFrameTest(Http2TestBase):
    def test_server_settings_advertise_extended_connect(self):
        frames, _ = h2_read_frames(self.server.sock_path, H2_PREFACE + h2_settings(),
                                   stop=lambda fs: any(f[0] == H2_SETTINGS and not f[1] & 1
                                                       for f in fs))
        self.assertTrue(frames, "no frames received")
        ftype, flags, stream, payload = frames[0]
        self.assertEqual((ftype, flags & 1, stream), (H2_SETTINGS, 0, 0),
                         "the server's first frame is its SETTINGS")
        values = dict(h2_settings_values(payload))
        self.assertEqual(values.get(H2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1, values)

    def test_concurrent_streams_on_one_connection(self):
        kinds = [("GET", "/health", 200, HEALTH_BODY), ("GET", "/nope", 404, NOT_FOUND_BODY),
                 ("GET", "/manifest", 200, None), ("HEAD", "/health", 200, b""),
                 ("POST", "/health", 405, b""), ("DELETE", "/editor/", 404, NOT_FOUND_BODY)]
        # Forty streams opened in one write, before any answer is read.
        requests = [(2 * i + 1,) + kinds[i % len(kinds)] for i in range(40)]
        data = H2_PREFACE + h2_settings() + b"".join(
            h2_request_frame(s, m, p) for s, m, p, _, _ in requests)
        ended = set()

        def done(frames):
            for ftype, flags, stream, _ in frames:
                if ftype in (H2_HEADERS, H2_DATA) and flags & END_STREAM:
                    ended.add(stream)
            return ended >= {r[0] for r in requests}

        frames, _ = h2_read_frames(self.server.sock_path, data, timeout=5, stop=done)
        self.assertFalse([f for f in frames if f[0] == H2_GOAWAY], frames)
        for stream, method, path, status, body in requests:
            with self.subTest(stream=stream, method=method, path=path):
                self.assertIn(stream, ended, "stream not answered")
                heads = [f for f in frames if f[0] == H2_HEADERS and f[2] == stream]
                self.assertEqual(len(heads), 1)
                self.assertIn(hpack_status(heads[0][3]), (status, None))
                got = b"".join(f[3] for f in frames if f[0] == H2_DATA and f[2] == stream)
                if body is None:
                    self.assertTrue(got.startswith(b'{"base_path":"",'), got)
                else:
                    self.assertEqual(got, body)

    def test_extended_connect_reaches_the_routes(self):
        # A WebSocket opened over HTTP/2 uses CONNECT with :protocol; the
        # routes answer it like any other method they do not take.
        cases = [(1, "/health", 405), (3, "/manifest", 405), (5, "/nope", 404)]
        frames_out = b"".join(
            h2_frame(H2_HEADERS, END_HEADERS, stream, hpack_literal_block([
                (":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                (":path", path), (":authority", "localhost"),
                ("sec-websocket-version", "13")]))
            for stream, path, _ in cases)

        def answered(frames):
            return {f[2] for f in frames if f[0] == H2_HEADERS} >= {c[0] for c in cases}

        with H2Conn(self.server.sock_path) as conn:
            conn.handshake()
            conn.send(frames_out)
            conn.read_frames(answered)
            frames = conn.frames
        self.assertFalse([f for f in frames if f[0] == H2_GOAWAY], frames)
        for stream, path, status in cases:
            with self.subTest(path=path):
                heads = [f for f in frames if f[0] == H2_HEADERS and f[2] == stream]
                self.assertEqual(len(heads), 1, frames)
                self.assertIn(hpack_status(heads[0][3]), (status, None))
                if status == 404:
                    got = b"".join(f[3] for f in frames if f[0] == H2_DATA and f[2] == stream)
                    self.assertEqual(got, NOT_FOUND_BODY)

    def test_protocol_errors_end_with_goaway(self):
        data_on_stream0 = h2_frame(H2_DATA, 0, 0, b"junk")
        cases = [
            ("first frame is not SETTINGS", H2_PREFACE + data_on_stream0, {1}),
            ("DATA on stream 0", H2_PREFACE + h2_settings() + data_on_stream0, {1}),
            ("SETTINGS on a stream", H2_PREFACE + h2_settings() +
             h2_frame(H2_SETTINGS, 0, 1, b""), {1}),
            ("PING of wrong length", H2_PREFACE + h2_settings() +
             h2_frame(H2_PING, 0, 0, b"abc"), {6}),
            ("text after the preface", H2_PREFACE + b"this is not a frame at all\r\n\r\n", {1, 6}),
        ]
        for name, data, codes in cases:
            with self.subTest(name):
                frames, closed = h2_read_frames(self.server.sock_path, data, timeout=5)
                goaways = [f for f in frames if f[0] == H2_GOAWAY]
                self.assertEqual(len(goaways), 1, frames)
                self.assertEqual(goaways[0][2], 0)
                last_stream, code = struct.unpack(">II", goaways[0][3][:8])
                self.assertIn(code, codes)
                self.assertIs(frames[-1], goaways[0], "GOAWAY is the last frame")
                self.assertTrue(closed, "connection not closed after GOAWAY")
        self.assertTrue(self.server.alive())
        self.assertEqual(self.server.request("GET", "/health").status, 200)


if __name__ == "__main__":
    unittest.main()
