"""HTTP/2 with prior knowledge on ui.sock: curl for whole exchanges, raw
frames for the connection-level behaviour."""

import struct
import unittest

from harness import (H2_DATA, H2_GOAWAY, H2_HEADERS, H2_PING, H2_PREFACE, H2_SETTINGS,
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

    def test_parallel_streams(self):
        paths = ["/health", "/manifest", "/nope", "/.well-known/olveservice.json"] * 8
        args = ["--parallel", "--parallel-max", "10",
                "-w", "%{http_version} %{response_code} %{size_download} %{url_effective}\\n"]
        for _ in paths:
            args += ["-o", "/dev/null"]
        proc = curl(self.server.sock_path, paths, args)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = [line.split(" ", 3) for line in proc.stdout.decode().splitlines()]
        self.assertEqual(len(rows), len(paths), rows)
        expected = {"/health": ("200", len(HEALTH_BODY)), "/nope": ("404", len(NOT_FOUND_BODY)),
                    "/manifest": ("200", None), "/.well-known/olveservice.json": ("200", None)}
        for version, code, size, url in rows:
            path = url[len("http://localhost"):]
            with self.subTest(url=url):
                self.assertEqual(version, "2")
                self.assertEqual(code, expected[path][0])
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
        requests = [(1, "GET", "/health", HEALTH_BODY), (3, "GET", "/nope", NOT_FOUND_BODY),
                    (5, "GET", "/manifest", None), (7, "HEAD", "/health", b""),
                    (9, "POST", "/health", b""), (11, "GET", "/health", HEALTH_BODY)]
        data = H2_PREFACE + h2_settings() + b"".join(
            h2_request_frame(s, m, p) for s, m, p, _ in requests)
        ended = set()

        def done(frames):
            for ftype, flags, stream, _ in frames:
                if ftype in (H2_HEADERS, H2_DATA) and flags & END_STREAM:
                    ended.add(stream)
            return ended >= {s for s, _, _, _ in requests}

        frames, _ = h2_read_frames(self.server.sock_path, data, timeout=5, stop=done)
        self.assertFalse([f for f in frames if f[0] == H2_GOAWAY], frames)
        for stream, method, path, body in requests:
            with self.subTest(stream=stream, method=method, path=path):
                self.assertIn(stream, ended, "stream not answered")
                heads = [f for f in frames if f[0] == H2_HEADERS and f[2] == stream]
                self.assertEqual(len(heads), 1)
                got = b"".join(f[3] for f in frames if f[0] == H2_DATA and f[2] == stream)
                if body is None:
                    self.assertTrue(got.startswith(b'{"base_path":"",'), got)
                else:
                    self.assertEqual(got, body)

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
