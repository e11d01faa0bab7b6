"""HTTP/1.1 connection handling on ui.sock: keep-alive, pipelining, closing,
request bodies, malformed requests and request-head limits."""

import datetime
import os
import time
import unittest

from harness import Conn, Server, build_request, parse_log_line, raw_exchange, require_binary

HEALTH_BODY = b'{"active_ws_connections":0,"service":"olve_assistance","status":"ok","version":"0.5.0"}'
NOT_FOUND_BODY = b"no route matched"


class Http1TestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, timeout=5.0):
        return Conn(self.server.sock_path, timeout)

    def assert_health(self, resp):
        self.assertEqual((resp.status, resp.body), (200, HEALTH_BODY), resp)


class ConnectionReuseTest(Http1TestBase):
    def test_keep_alive_serves_sequential_requests(self):
        with self.connect() as conn:
            for i, (method, path, status) in enumerate([
                    ("GET", "/health", 200), ("GET", "/nope", 404), ("POST", "/health", 405),
                    ("HEAD", "/manifest", 200), ("GET", "/manifest", 200), ("GET", "/health", 200)]):
                with self.subTest(i=i, method=method, path=path):
                    conn.send(build_request(method, path))
                    resp = conn.read_response(head=(method == "HEAD"))
                    self.assertEqual(resp.status, status, resp)
                    self.assertEqual(resp.version, "HTTP/1.1")
            self.assertTrue(conn.is_open_after(0.2), "keep-alive connection was closed")

    def test_pipelined_requests_answered_in_order(self):
        requests = [
            ("GET", "/health", (), b"", 200, HEALTH_BODY),
            ("HEAD", "/health", (), b"", 200, b""),
            ("GET", "/nope", (), b"", 404, NOT_FOUND_BODY),
            ("POST", "/manifest", (), b"abc", 405, b""),
            ("HEAD", "/nope", (), b"", 404, b""),
            ("GET", "/manifest", [("x-forwarded-prefix", "/p/")], b"", 200, None),
            ("DELETE", "/nope", (), b"0123456789", 404, NOT_FOUND_BODY),
            ("GET", "/health", (), b"", 200, HEALTH_BODY),
        ]
        data = b"".join(build_request(m, p, h, b) for m, p, h, b, _, _ in requests)
        with self.connect() as conn:
            conn.send(data)  # all requests in one write
            for i, (method, path, _, _, status, body) in enumerate(requests):
                resp = conn.read_response(head=(method == "HEAD"))
                with self.subTest(i=i, method=method, path=path):
                    self.assertEqual(resp.status, status, resp)
                    if body is not None:
                        self.assertEqual(resp.body, body)
                    else:
                        self.assertIn(b'"base_path":"/p"', resp.body)
            self.assertEqual(conn.buf, b"")
            self.assertTrue(conn.is_open_after(0.2))

    def test_many_pipelined_requests(self):
        n = 200
        with self.connect() as conn:
            conn.send(build_request("GET", "/health") * n)
            for _ in range(n):
                self.assert_health(conn.read_response())

    def test_request_split_across_writes(self):
        data = build_request("GET", "/health", [("x-forwarded-prefix", "/a")])
        with self.connect() as conn:
            for i in range(0, len(data), 7):
                conn.send(data[i:i + 7])
                time.sleep(0.005)
            self.assert_health(conn.read_response())

    def test_bodies_are_consumed_before_the_next_request(self):
        framings = [
            ("content-length", [("Content-Length", "5")], b"hello"),
            ("large content-length", [("Content-Length", "100000")], b"x" * 100000),
            ("zero content-length", [("Content-Length", "0")], b""),
            ("chunked", [("Transfer-Encoding", "chunked")], b"5\r\nhello\r\n0\r\n\r\n"),
            ("chunked, several chunks", [("Transfer-Encoding", "chunked")],
             b"3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n"),
            ("chunked, upper-case hex", [("Transfer-Encoding", "chunked")],
             b"A\r\n0123456789\r\n0\r\n\r\n"),
            ("chunked, extension", [("Transfer-Encoding", "chunked")],
             b"5;name=value\r\nhello\r\n0\r\n\r\n"),
            ("chunked, trailer", [("Transfer-Encoding", "chunked")],
             b"5\r\nhello\r\n0\r\nX-Trailer: yes\r\n\r\n"),
        ]
        for name, headers, body in framings:
            for method, path, status in (("POST", "/health", 405), ("PUT", "/nope", 404)):
                with self.subTest(name, method=method, path=path):
                    head = build_request(method, path, headers)
                    data = head + body + build_request("GET", "/health")
                    with self.connect() as conn:
                        conn.send(data)
                        first = conn.read_response()
                        self.assertEqual(first.status, status, first)
                        self.assert_health(conn.read_response())


class ConnectionCloseTest(Http1TestBase):
    def test_connection_close_is_honoured(self):
        for value in ("close", "Close", "keep-alive, close"):
            with self.subTest(connection=value):
                data = (build_request("GET", "/health", [("Connection", value)]) +
                        build_request("GET", "/nope"))
                responses, closed, rest = raw_exchange(self.server.sock_path, data, timeout=5)
                self.assertTrue(closed, "server kept the connection open")
                self.assertEqual(len(responses), 1, responses)
                self.assert_health(responses[0])
                self.assertEqual(rest, b"")

    def test_close_after_error_answer(self):
        data = build_request("POST", "/health", [("Connection", "close")], b"body")
        responses, closed, _ = raw_exchange(self.server.sock_path, data, timeout=5)
        self.assertTrue(closed)
        self.assertEqual([r.status for r in responses], [405])

    def test_http10_without_keep_alive_closes(self):
        for path, status in (("/health", 200), ("/nope", 404)):
            with self.subTest(path=path):
                data = build_request("GET", path, version="HTTP/1.0", host=False)
                responses, closed, rest = raw_exchange(self.server.sock_path, data, timeout=5)
                self.assertTrue(closed, "HTTP/1.0 connection left open")
                self.assertEqual(len(responses), 1, responses)
                self.assertEqual(responses[0].status, status)
                self.assertIsNotNone(responses[0].header("content-length"))
                self.assertEqual(rest, b"")

    def test_client_half_close_still_gets_answers(self):
        data = build_request("GET", "/health") + build_request("GET", "/manifest")
        responses, closed, _ = raw_exchange(self.server.sock_path, data, timeout=5,
                                            shutdown_write=True)
        self.assertEqual([r.status for r in responses], [200, 200], responses)
        self.assertTrue(closed)

    def test_idle_connections_do_not_block_others(self):
        idle = self.connect()
        partial = self.connect()
        try:
            partial.send(b"GET /hea")
            start = time.monotonic()
            for _ in range(3):
                self.assert_health(self.server.request("GET", "/health", timeout=3))
            self.assertLess(time.monotonic() - start, 3)
            self.assertTrue(idle.is_open_after(0.1))
            # The partial request can still be completed on its own connection.
            partial.send(b"lth HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assert_health(partial.read_response())
        finally:
            idle.close()
            partial.close()


class MalformedRequestTest(Http1TestBase):
    def assert_rejected(self, data, status, timeout=5):
        responses, closed, rest = raw_exchange(self.server.sock_path, data, timeout=timeout)
        self.assertTrue(closed, f"connection left open; got {responses} {rest!r}")
        self.assertGreaterEqual(len(responses), 1, f"no answer; raw={rest!r}")
        self.assertEqual(responses[-1].status, status, responses)
        resp = responses[-1]
        self.assertIsNotNone(resp.header("content-length"), resp)
        self.assertIsNotNone(resp.header("date"), resp)
        return responses

    def test_bad_request_heads(self):
        cases = [
            ("garbage request line", b"GARBAGE\r\n\r\n"),
            ("missing version", b"GET /health\r\n\r\n"),
            ("unknown protocol", b"GET /health HTTX/1.1\r\nHost: x\r\n\r\n"),
            ("empty method", b" /health HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("header without colon", b"GET /health HTTP/1.1\r\nHost localhost\r\n\r\n"),
            ("space before colon", b"GET /health HTTP/1.1\r\nHost : localhost\r\n\r\n"),
            ("empty header name", b"GET /health HTTP/1.1\r\n: value\r\n\r\n"),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.assert_rejected(data, 400)

    def test_bad_content_length(self):
        for value in (b"abc", b"-1", b"+5", b"5x", b"99999999999999999999999999", b"1, 2"):
            with self.subTest(content_length=value):
                data = (b"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " + value +
                        b"\r\n\r\n12345")
                self.assert_rejected(data, 400)
        with self.subTest("two different content-length headers"):
            self.assert_rejected(b"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                                 b"Content-Length: 2\r\n\r\n12", 400)

    def test_bad_chunked_bodies(self):
        cases = [
            ("size not hex", b"zz\r\nhello\r\n0\r\n\r\n"),
            ("negative size", b"-5\r\nhello\r\n0\r\n\r\n"),
            ("data longer than size", b"3\r\nhello\r\n0\r\n\r\n"),
            ("missing CRLF after data", b"5\r\nhelloXX0\r\n\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                for path in ("/nope", "/health"):
                    data = (b"POST " + path.encode() +
                            b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
                    responses = self.assert_rejected(data, 400)
                    self.assertNotIn(200, [r.status for r in responses])

    def test_error_closes_even_with_more_pipelined(self):
        data = (build_request("GET", "/health") + b"BROKEN\r\n\r\n" + build_request("GET", "/health"))
        responses = self.assert_rejected(data, 400)
        self.assertEqual([r.status for r in responses], [200, 400])


class RequestHeadLimitTest(Http1TestBase):
    def test_head_size_limit(self):
        cases = [
            ("60 KiB value accepted", 60 * 1024, 200),
            ("70 KiB value refused", 70 * 1024, 431),
            ("1 MiB value refused", 1024 * 1024, 431),
        ]
        for name, size, status in cases:
            with self.subTest(name):
                data = build_request("GET", "/health", [("x-filler", "a" * size)])
                if status == 200:
                    with self.connect() as conn:
                        conn.send(data)
                        self.assert_health(conn.read_response())
                else:
                    responses, closed, _ = raw_exchange(self.server.sock_path, data, timeout=5)
                    self.assertTrue(closed)
                    self.assertEqual([r.status for r in responses], [status], responses)
                    self.assertIsNotNone(responses[0].header("content-length"))
                    self.assertIsNotNone(responses[0].header("date"))

    def test_header_count_limit(self):
        # Host plus n-1 others: n header lines in all.
        for lines, status in ((50, 200), (100, 200), (101, 431), (500, 431)):
            with self.subTest(header_lines=lines):
                headers = [(f"x-h{i}", "v") for i in range(lines - 1)]
                data = build_request("GET", "/health", headers)
                responses, closed, _ = raw_exchange(
                    self.server.sock_path, data + build_request("GET", "/health"),
                    timeout=5 if status != 200 else 0.5)
                self.assertEqual(responses[0].status, status, responses)
                if status == 200:
                    self.assertEqual(len(responses), 2)
                    self.assertFalse(closed)
                else:
                    self.assertTrue(closed)
                    self.assertEqual(len(responses), 1, responses)

    def test_server_survives_limit_errors(self):
        self.assert_health(self.server.request("GET", "/health"))
        self.assertTrue(self.server.alive())


class AcceptErrorTest(unittest.TestCase):
    def test_running_out_of_descriptors_pauses_accepting_then_recovers(self):
        require_binary()
        # Each worker thread's reactor holds three descriptors from start-up.
        nofile = 32 + 3 * (os.cpu_count() or 1)
        with Server(nofile=nofile) as srv:
            clients = []
            try:
                for _ in range(nofile + 16):  # more than the server can accept
                    clients.append(Conn(srv.sock_path))
                pattern = r"^\S+Z ERROR olve_assistance_ui: accept error: Too many open files \(os error 24\)$"
                self.assertIsNotNone(srv.wait_for_log(pattern), srv.lines())
                time.sleep(2.5)
                errors = [parse_log_line(l)[0] for l in srv.lines() if "accept error: " in l]
                stamps = [datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ") for t in errors]
                self.assertGreaterEqual(len(stamps), 2, "accepting is retried")
                for a, b in zip(stamps, stamps[1:]):
                    self.assertGreaterEqual((b - a).total_seconds(), 0.9,
                                            f"accept retried without pausing: {errors}")
            finally:
                for c in clients:
                    c.close()
            # Once descriptors are free again, new connections are served.
            with Conn(srv.sock_path, timeout=4) as conn:
                conn.send(build_request("GET", "/health"))
                self.assertEqual(conn.read_response().body, HEALTH_BODY)
            self.assertTrue(srv.alive())


if __name__ == "__main__":
    unittest.main()
