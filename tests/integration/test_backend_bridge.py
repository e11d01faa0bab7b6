"""The backend bridge seen from both sides: browser requests on ui.sock and
the exact bytes a stand-in backend receives on rpc.sock, for the /rpc proxy
and the attachment proxy, over HTTP/1.1 and HTTP/2."""

import itertools
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from backend_stub import (BackendStub, CloseNow, HangUpAfterHead, PATTERN, Reply, Stall, Stream,
                          http_answer, pattern_bytes, rpc_sock_path)
from harness import (Conn, H2Conn, H2_DATA, H2_GOAWAY, H2_HEADERS, Server, build_request,
                     curl_available, curl_h2, h2_frame, parse_log_line, parse_one_response,
                     require_binary, short_tmpdir, strip_ansi)
from test_http2 import hpack_literal_block, hpack_status

TEXT_PLAIN = "text/plain; charset=utf-8"
LIMIT = 10 * 1024 * 1024

RPC_HEAD_START = (b"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Content-Length: ")
DEFAULT_RPC_ANSWER = b'{"jsonrpc":"2.0","id":1,"result":{"ok":true}}'
COPIED = ("etag", "content-type", "cache-control", "content-length", "content-disposition")

ENOENT_TEXT = b"Backend unavailable: No such file or directory (os error 2)"
ECONNREFUSED_TEXT = b"Backend unavailable: Connection refused (os error 111)"

END_STREAM, END_HEADERS = 0x1, 0x4
H2_RST_STREAM = 0x3
H2_CANCEL = 0x8


def rpc_request_bytes(body, identity=()):
    """What the backend must receive for a browser call with `body`; `identity`
    is the list of (name, value bytes) lines in their fixed order."""
    lines = b"".join(n.encode() + b": " + v + b"\r\n" for n, v in identity)
    return (RPC_HEAD_START + str(len(body)).encode() + b"\r\nConnection: close\r\n" +
            lines + b"\r\n" + body)


def attachment_request_bytes(ident, lines=()):
    extra = b"".join(n.encode() + b": " + v + b"\r\n" for n, v in lines)
    return (b"GET /api/attachment/" + ident.encode() + b" HTTP/1.1\r\nHost: localhost\r\n"
            b"Connection: close\r\n" + extra + b"\r\n")


def raw_header_lines(resp):
    """(lower-case name, value bytes exactly as sent) for every header line."""
    out = []
    for line in resp.raw_head.split(b"\r\n")[1:]:
        if not line:
            continue
        name, _, rest = line.partition(b":")
        out.append((name.decode("latin-1").lower(), rest[1:] if rest.startswith(b" ") else rest))
    return out


def copied_headers(resp, names=COPIED):
    got = {}
    for name, value in raw_header_lines(resp):
        if name in names:
            got.setdefault(name, []).append(value)
    return got


def make_refused_socket(path, listen_first):
    """Leave a socket file at `path` that nobody accepts on."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    if listen_first:
        s.listen(1)
    s.close()


def make_regular_file(path):
    with open(path, "wb") as f:
        f.write(b"not a socket")


class BridgeTestBase(unittest.TestCase):
    with_stub = True

    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.stub = None
        if self.with_stub:
            self.stub = BackendStub(self.server.sock_dir).start()
            self.addCleanup(self.stub.stop)

    def request(self, method, target, headers=(), body=b"", timeout=5.0):
        return self.server.request(method, target, headers, body, timeout)

    def connect(self, timeout=5.0):
        return Conn(self.server.sock_path, timeout)

    def one_exchange(self, before):
        """The single backend exchange made since `before` exchanges were seen."""
        exchanges = self.stub.wait_exchanges(before + 1)
        time.sleep(0.05)
        self.assertEqual(self.stub.count(), before + 1, self.stub.exchanges[before:])
        return exchanges[before]


# ---------------------------------------------------------------------------
# /rpc
# ---------------------------------------------------------------------------

class RpcForwardingTest(BridgeTestBase):
    def setUp(self):
        super().setUp()
        self.stub.default = Reply(http_answer(
            "HTTP/1.1 200 OK", [("Content-Type", "application/json")], DEFAULT_RPC_ANSWER))

    def test_request_bytes_reach_the_backend_exactly(self):
        call = b'{"jsonrpc":"2.0","id":7,"method":"channel.list","params":{}}'
        batch = (b'[{"jsonrpc":"2.0","id":1,"method":"a"},'
                 b'{"jsonrpc":"2.0","id":"x","method":"b","params":[1,2]}]')
        printable = bytes(range(0x20, 0x7F)).decode("latin-1").strip()
        cases = [
            # name, method, target, request headers, body sent, body forwarded, identity lines
            ("browser headers are dropped", "POST", "/rpc",
             [("Content-Type", "text/plain"), ("Cookie", "sid=1"), ("Accept", "*/*"),
              ("User-Agent", "test"), ("x-forwarded-prefix", "/ui"), ("Authorization", "Bearer t")],
             call, call, []),
            ("identity headers in fixed order, any case", "POST", "/rpc",
             [("X-PROXY-AUTH-METHOD", "bearer"), ("x-olve-claims", '{"roles":["admin"]}'),
              ("X-Olve-Context", "workspace=3"), ("x-OLVE-user", "alice@example.com")],
             call, call,
             [("X-Olve-User", b"alice@example.com"), ("X-Olve-Context", b"workspace=3"),
              ("X-Olve-Claims", b'{"roles":["admin"]}'), ("X-Proxy-Auth-Method", b"bearer")]),
            ("inner tab and spaces kept", "POST", "/rpc",
             [("x-olve-context", "a\tb  c")], call, call, [("X-Olve-Context", b"a\tb  c")]),
            ("every visible ASCII byte", "POST", "/rpc",
             [("x-olve-claims", printable)], call, call,
             [("X-Olve-Claims", printable.encode())]),
            ("empty value is present", "POST", "/rpc",
             [("x-olve-user", "")], call, call, [("X-Olve-User", b"")]),
            ("first occurrence wins", "POST", "/rpc",
             [("x-olve-user", "first"), ("X-Olve-User", "second"),
              ("x-proxy-auth-method", "a"), ("x-proxy-auth-method", "b")],
             call, call, [("X-Olve-User", b"first"), ("X-Proxy-Auth-Method", b"a")]),
            ("non-ASCII value is absent", "POST", "/rpc",
             [("x-olve-user", b"caf\xc3\xa9"), ("x-olve-context", "ctx"),
              ("x-olve-claims", b"\xff")],
             call, call, [("X-Olve-Context", b"ctx")]),
            ("unusable first occurrence makes the header absent", "POST", "/rpc",
             [("x-olve-user", b"\xe9"), ("x-olve-user", "second")], call, call, []),
            ("similar names are not identity headers", "POST", "/rpc",
             [("x-olve-user-id", "1"), ("x-olve", "z"), ("olve-user", "q"),
              ("x-forwarded-user", "u")], call, call, []),
            ("GET without body becomes an empty POST", "GET", "/rpc", [], b"", b"", []),
            ("PUT with a query string", "PUT", "/rpc?method=x&id=2", [("x-olve-user", "u")],
             b"[1,2]", b"[1,2]", [("X-Olve-User", b"u")]),
            ("DELETE", "DELETE", "/rpc", [], b"{}", b"{}", []),
            ("PATCH", "PATCH", "/rpc", [], call, call, []),
            ("OPTIONS", "OPTIONS", "/rpc", [], b"", b"", []),
            ("batch unchanged", "POST", "/rpc", [], batch, batch, []),
            ("binary body, length in bytes", "POST", "/rpc", [],
             bytes(range(256)) * 3, bytes(range(256)) * 3, []),
            ("UTF-8 body, length in bytes", "POST", "/rpc", [],
             '{"t":"h\u00e9llo \u2603"}'.encode(), '{"t":"h\u00e9llo \u2603"}'.encode(), []),
            ("empty lines inside the body", "POST", "/rpc", [],
             b'{"a":"\r\n\r\n"}\r\n\r\n', b'{"a":"\r\n\r\n"}\r\n\r\n', []),
            ("chunked body is forwarded with a length", "POST", "/rpc",
             [("Transfer-Encoding", "chunked")], b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
             b"hello world", []),
        ]
        for name, method, target, headers, sent, forwarded, identity in cases:
            with self.subTest(name):
                before = self.stub.count()
                resp = self.request(method, target, headers, sent)
                ex = self.one_exchange(before)
                self.assertEqual(ex.request, rpc_request_bytes(forwarded, identity))
                self.assertEqual(resp.status, 200, resp)
                self.assertEqual(resp.header_all("content-type"), ["application/json"])
                self.assertEqual(resp.body, DEFAULT_RPC_ANSWER)

    def test_head_request_is_forwarded_and_answered_without_body(self):
        before = self.stub.count()
        with self.connect() as conn:
            conn.send(build_request("HEAD", "/rpc", [("x-olve-user", "h")]))
            resp = conn.read_response(head=True)
            self.assertEqual(resp.status, 200, resp)
            self.assertEqual(resp.header("content-type"), "application/json")
            # Nothing follows the head: the next answer on the connection is
            # the next request's.
            conn.send(build_request("GET", "/health"))
            self.assertEqual(conn.read_response().status, 200)
        ex = self.one_exchange(before)
        self.assertEqual(ex.request, rpc_request_bytes(b"", [("X-Olve-User", b"h")]))

    def test_backend_answer_handling(self):
        cases = [
            # name, backend answer (None: close without a byte), status, body
            ("JSON answer", http_answer("HTTP/1.1 200 OK", [("Content-Type", "application/json")],
                                        DEFAULT_RPC_ANSWER), 200, DEFAULT_RPC_ANSWER),
            ("error status still 200", http_answer(
                "HTTP/1.1 500 Internal Server Error", [("Content-Type", "application/json")],
                b'{"error":{"code":-32603}}'), 200, b'{"error":{"code":-32603}}'),
            ("body that is not JSON, backend headers dropped", http_answer(
                "HTTP/1.1 404 Not Found", [("Content-Type", "text/html"), ("Set-Cookie", "a=b"),
                                           ("ETag", '"e"'), ("Cache-Control", "no-store")],
                b"<html>no</html>"), 200, b"<html>no</html>"),
            ("nothing after the empty line", b"HTTP/1.1 204 No Content\r\n\r\n", 200, b""),
            ("empty line only", b"\r\n\r\n", 200, b""),
            ("head that is not HTTP", b"whatever it is\r\n\r\n{}", 200, b"{}"),
            ("later empty lines belong to the body", b"HTTP/1.1 200 OK\r\n\r\n\r\n\r\nx\r\n\r\n",
             200, b"\r\n\r\nx\r\n\r\n"),
            ("chunked coding passed through", http_answer(
                "HTTP/1.1 200 OK", [("Transfer-Encoding", "chunked")], b"2\r\n{}\r\n0\r\n\r\n"),
             200, b"2\r\n{}\r\n0\r\n\r\n"),
            ("backend content-length ignored", http_answer(
                "HTTP/1.1 200 OK", [("Content-Length", "2")], b"{}and more"), 200, b"{}and more"),
            ("bytes that are not UTF-8", b"HTTP/1.1 200 OK\r\n\xff\xfe: x\r\n\r\n\xff\x00\xc3{}",
             200, b"\xff\x00\xc3{}"),
            ("bare line feeds are no empty line", b"HTTP/1.1 200 OK\n\n{}", 502,
             b"Invalid response from backend"),
            ("head without end", b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 502,
             b"Invalid response from backend"),
            ("three of the four separator bytes", b"HTTP/1.1 200 OK\r\n\r", 502,
             b"Invalid response from backend"),
            ("no bytes at all", None, 502, b"Invalid response from backend"),
        ]
        for name, answer, status, body in cases:
            for pieces in ("one write", "byte by byte"):
                if answer is None and pieces != "one write":
                    continue
                with self.subTest(name, pieces=pieces):
                    if answer is None:
                        self.stub.push(CloseNow())
                    elif pieces == "one write":
                        self.stub.push(Reply(answer))
                    else:
                        self.stub.push(Reply(answer, pieces=len(answer), delay=0.002))
                    resp = self.request("POST", "/rpc", [("Content-Type", "application/json")],
                                        b'{"id":1}')
                    self.assertEqual(resp.status, status, resp)
                    self.assertEqual(resp.body, body)
                    self.assertEqual(resp.header_all("content-type"),
                                     ["application/json" if status == 200 else TEXT_PLAIN])
                    for dropped in ("set-cookie", "etag", "cache-control", "transfer-encoding"):
                        self.assertIsNone(resp.header(dropped), resp)

    def test_body_size_limit(self):
        big = pattern_bytes(0, LIMIT + 1)
        cases = [
            ("exactly the limit", [], big[:LIMIT], big[:LIMIT]),
            ("one byte over", [], big, b""),
            ("chunked, exactly the limit", [("Transfer-Encoding", "chunked")],
             big[:LIMIT], big[:LIMIT]),
            ("chunked, one byte over", [("Transfer-Encoding", "chunked")], big, b""),
        ]
        for name, headers, body, forwarded in cases:
            with self.subTest(name):
                if headers:
                    step = 1 << 20
                    wire = b"".join(b"%x\r\n" % len(body[i:i + step]) + body[i:i + step] + b"\r\n"
                                    for i in range(0, len(body), step)) + b"0\r\n\r\n"
                else:
                    wire = body
                before = self.stub.count()
                with self.connect(timeout=20) as conn:
                    conn.send(build_request("POST", "/rpc", headers or
                                            [("Content-Length", str(len(body)))]))
                    sender = threading.Thread(target=conn.send, args=(wire,), daemon=True)
                    sender.start()
                    resp = conn.read_response(timeout=20)
                    sender.join(20)
                ex = self.one_exchange(before)
                self.assertEqual(resp.status, 200, resp)
                self.assertEqual(resp.body, DEFAULT_RPC_ANSWER)
                expected = rpc_request_bytes(forwarded)
                self.assertEqual(ex.head, expected[:len(expected) - len(forwarded)])
                self.assertTrue(ex.body == forwarded,
                                f"forwarded body of {len(ex.body)} bytes, expected {len(forwarded)}")

    def test_backend_hanging_up_while_the_body_is_written(self):
        # Far more than a socket buffer holds, so the write is still going on
        # when the backend goes away.
        body = pattern_bytes(0, LIMIT)
        self.stub.push(HangUpAfterHead())
        resp = self.request("POST", "/rpc", body=body, timeout=20)
        self.assertEqual((resp.status, resp.body), (502, b"Write failed"), resp)
        self.assertEqual(resp.header_all("content-type"), [TEXT_PLAIN])
        self.assertTrue(self.server.alive())

    def test_expect_continue(self):
        body = b'{"jsonrpc":"2.0","id":3,"method":"m"}'
        before = self.stub.count()
        with self.connect() as conn:
            conn.send(build_request("POST", "/rpc", [("Expect", "100-continue"),
                                                     ("Content-Length", str(len(body)))]))
            deadline = time.monotonic() + 3
            while b"\r\n\r\n" not in conn.buf:
                conn._fill(deadline)
            interim = conn.buf[:conn.buf.index(b"\r\n\r\n") + 4]
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
            conn.buf = conn.buf[len(interim):]
            conn.send(body)
            resp = conn.read_response()
        self.assertEqual((resp.status, resp.body), (200, DEFAULT_RPC_ANSWER), resp)
        self.assertEqual(self.one_exchange(before).request, rpc_request_bytes(body))

    def test_curl_large_body_over_http1(self):
        if not curl_available():
            self.skipTest("curl not installed")
        body = pattern_bytes(0, 2 * 1024 * 1024)
        with tempfile.NamedTemporaryFile(dir="/tmp") as f:
            f.write(body)
            f.flush()
            before = self.stub.count()
            started = time.monotonic()
            proc = subprocess.run(
                ["curl", "-sS", "-i", "--http1.1", "--unix-socket", self.server.sock_path,
                 "--expect100-timeout", "60",
                 "-H", "Expect: 100-continue", "-H", "Content-Type: application/json",
                 "--data-binary", "@" + f.name, "http://localhost/rpc"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            elapsed = time.monotonic() - started
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.startswith(b"HTTP/1.1 100 Continue\r\n"), proc.stdout[:200])
        # curl waits up to a minute for the 100 before sending the body, so an
        # exchange that finished within the subprocess limit got its 100.
        self.assertLess(elapsed, 20)
        final = proc.stdout[proc.stdout.index(b"\r\n\r\n") + 4:]
        resp, _ = parse_one_response(final)
        self.assertEqual((resp.status, resp.body), (200, DEFAULT_RPC_ANSWER))
        ex = self.one_exchange(before)
        self.assertEqual(ex.request, rpc_request_bytes(body))

    def test_backend_answer_arriving_slowly(self):
        answer = http_answer("HTTP/1.1 200 OK", [("Content-Type", "application/json")],
                             DEFAULT_RPC_ANSWER)
        self.stub.push(Reply(answer, pieces=5, delay=0.2))
        started = time.monotonic()
        resp = self.request("POST", "/rpc", body=b"{}")
        self.assertGreaterEqual(time.monotonic() - started, 0.75)
        self.assertEqual((resp.status, resp.body), (200, DEFAULT_RPC_ANSWER))


class ConnectionReuseTest(BridgeTestBase):
    def test_keep_alive_after_proxied_answers(self):
        # Answers are chosen by request content, not by arrival order.
        steps = [
            ("POST", "/rpc", b'{"id":1}', http_answer("HTTP/1.1 200 OK", (), b'{"r":1}'),
             200, b'{"r":1}'),
            ("GET", "/api/attachment/1", b"",
             http_answer("HTTP/1.1 200 OK", [("Content-Length", "3")], b"abc"), 200, b"abc"),
            ("GET", "/api/attachment/2", b"", http_answer("HTTP/1.1 200 OK", (), b"chunks"),
             200, b"chunks"),
            ("HEAD", "/api/attachment/3", b"",
             http_answer("HTTP/1.1 200 OK", [("Content-Length", "5")], b"hello"), 200, b""),
            ("GET", "/api/attachment/4", b"",
             http_answer("HTTP/1.1 304 Not Modified", [("ETag", '"x"')]), 304, b""),
            ("PUT", "/rpc", b"[]", b"HTTP/1.1 500 Oops\r\n\r\n[]", 200, b"[]"),
            ("POST", "/rpc", b"{}", b"no separator", 502, b"Invalid response from backend"),
            ("GET", "/api/attachment/5", b"", b"abc", 502, b"Invalid response"),
            ("GET", "/health", b"", None, 200, None),
        ]
        for mode in ("one after another", "pipelined"):
            with self.subTest(mode):
                before = self.stub.count()
                answers = {}
                for method, target, body, answer, _, _ in steps:
                    answers[target.encode() if target != "/rpc" else body] = answer

                def script(request):
                    target = request.split(b" ", 2)[1]
                    return Reply(answers[target if target != b"/rpc" else
                                         request[request.index(b"\r\n\r\n") + 4:]])

                self.stub.script = script
                with self.connect() as conn:
                    requests = [build_request(m, t, body=b) for m, t, b, _, _, _ in steps]
                    if mode == "pipelined":
                        conn.send(b"".join(requests))
                    for i, (method, target, _, _, status, body) in enumerate(steps):
                        if mode != "pipelined":
                            conn.send(requests[i])
                        resp = conn.read_response(head=(method == "HEAD"))
                        self.assertEqual(resp.status, status, (method, target, resp))
                        if body is not None:
                            self.assertEqual(resp.body, body, (method, target))
                    self.assertEqual(conn.buf, b"")
                    self.assertTrue(conn.is_open_after(0.2), "connection closed after the answers")
                # One backend connection per proxied request.
                exchanges = self.stub.wait_exchanges(before + len(steps) - 1)
                self.assertEqual(len(exchanges), before + len(steps) - 1)

    def test_requests_are_independent(self):
        gate = threading.Event()
        self.addCleanup(gate.set)

        def script(request):
            if request.endswith(b"slow"):
                return Reply(http_answer("HTTP/1.1 200 OK", (), b"slow answer"), gate=gate)
            return Reply(http_answer("HTTP/1.1 200 OK", (), b"quick answer"))

        self.stub.script = script
        with self.connect() as slow:
            slow.send(build_request("POST", "/rpc", body=b"slow"))
            self.stub.wait_exchanges(1)
            for method, target, body in (("POST", "/rpc", b"quick"),
                                         ("GET", "/api/attachment/9", b"")):
                with self.subTest(target):
                    resp = self.request(method, target, body=body)
                    self.assertEqual((resp.status, resp.body), (200, b"quick answer"))
            gate.set()
            resp = slow.read_response()
            self.assertEqual((resp.status, resp.body), (200, b"slow answer"))


# ---------------------------------------------------------------------------
# Backend socket missing or refusing
# ---------------------------------------------------------------------------

class BackendUnavailableTest(BridgeTestBase):
    with_stub = False

    def rpc_path(self):
        return rpc_sock_path(self.server.sock_dir)

    def clear(self):
        path = self.rpc_path()
        if os.path.lexists(path):
            os.unlink(path)

    def check_unavailable(self, text):
        routes = [("POST", "/rpc", b'{"id":1}'), ("GET", "/api/attachment/7", b""),
                  ("HEAD", "/api/attachment/7", b"")]
        for method, target, body in routes:
            with self.subTest(method=method, target=target):
                with self.connect() as conn:
                    conn.send(build_request(method, target, [("x-olve-user", "u")], body))
                    resp = conn.read_response(head=(method == "HEAD"))
                self.assertEqual(resp.status, 502, resp)
                self.assertEqual(resp.header_all("content-type"), [TEXT_PLAIN])
                if method == "HEAD":
                    self.assertEqual(resp.header("content-length"), str(len(text)))
                else:
                    self.assertEqual(resp.body, text)
        if curl_available():
            for target, data in (("/rpc", "{}"), ("/api/attachment/7", None)):
                with self.subTest("HTTP/2", target=target):
                    resp = curl_h2(self.server.sock_path, target, data=data)
                    self.assertEqual((resp.status, resp.body), (502, text), resp)
                    self.assertEqual(resp.header("content-type"), TEXT_PLAIN)

    def test_unavailable_answers(self):
        setups = [
            ("no socket file", lambda p: None, ENOENT_TEXT),
            ("socket bound but never listening", lambda p: make_refused_socket(p, False),
             ECONNREFUSED_TEXT),
            ("socket left by a closed listener", lambda p: make_refused_socket(p, True),
             ECONNREFUSED_TEXT),
            ("regular file", make_regular_file, ECONNREFUSED_TEXT),
        ]
        for name, make, text in setups:
            with self.subTest(name):
                self.clear()
                make(self.rpc_path())
                self.addCleanup(self.clear)
                self.check_unavailable(text)

    def test_backend_appearing_and_leaving(self):
        # The socket is looked up on every request: no remembered failure and
        # no kept connection.
        self.clear()
        self.assertEqual(self.request("POST", "/rpc", body=b"{}").body, ENOENT_TEXT)
        with BackendStub(self.server.sock_dir) as stub:
            stub.default = Reply(b"HTTP/1.1 200 OK\r\n\r\n{\"up\":1}")
            for _ in range(2):
                resp = self.request("POST", "/rpc", body=b"{}")
                self.assertEqual((resp.status, resp.body), (200, b'{"up":1}'))
            self.assertEqual(len(stub.wait_exchanges(2)), 2)
        self.assertEqual(self.request("POST", "/rpc", body=b"{}").body, ENOENT_TEXT)


class SocketLocationTest(unittest.TestCase):
    """Where the server looks for rpc.sock, for odd but valid environments."""

    def setUp(self):
        require_binary()
        self.root = short_tmpdir()
        self.addCleanup(shutil.rmtree, self.root, True)

    def run_case(self, env, ui_sock, rpc_sock, expect_reached, cwd=None):
        with Server(sock_dir=self.root, env=env, sock_path=ui_sock, cwd=cwd), \
                BackendStub(None, path=rpc_sock) as stub:
            stub.default = Reply(b"HTTP/1.1 200 OK\r\n\r\n{\"found\":true}")
            with Conn(ui_sock) as conn:
                conn.send(build_request("POST", "/rpc", body=b"{}"))
                resp = conn.read_response()
            if expect_reached:
                self.assertEqual((resp.status, resp.body), (200, b'{"found":true}'), resp)
                self.assertEqual(stub.count(), 1)
            else:
                self.assertEqual(resp.status, 502, resp)
                self.assertEqual(stub.count(), 0)
            return resp

    def test_socket_dir_with_trailing_slash(self):
        self.run_case({"OLVE_SOCKET_DIR": self.root + "/"},
                      os.path.join(self.root, "olve_assistance", "ui.sock"),
                      os.path.join(self.root, "olve_assistance", "rpc.sock"), True)

    def test_home_when_socket_dir_unset(self):
        for home in (self.root, self.root + "/"):
            with self.subTest(home=home):
                base = os.path.join(self.root, "olve", "var", "sockets", "olve_assistance")
                self.run_case({"OLVE_SOCKET_DIR": None, "HOME": home},
                              os.path.join(base, "ui.sock"), os.path.join(base, "rpc.sock"), True)

    def test_relative_socket_dir(self):
        self.run_case({"OLVE_SOCKET_DIR": "rel"},
                      os.path.join(self.root, "rel", "olve_assistance", "ui.sock"),
                      os.path.join(self.root, "rel", "olve_assistance", "rpc.sock"), True,
                      cwd=self.root)

    def test_empty_socket_dir_looks_at_the_root(self):
        if os.path.exists("/olve_assistance"):
            self.skipTest("/olve_assistance exists on this machine")
        # ui.sock is relative to the working directory, rpc.sock is
        # /olve_assistance/rpc.sock, so a backend next to ui.sock is not found.
        resp = self.run_case({"OLVE_SOCKET_DIR": ""},
                             os.path.join(self.root, "olve_assistance", "ui.sock"),
                             os.path.join(self.root, "olve_assistance", "rpc.sock"), False,
                             cwd=self.root)
        self.assertEqual(resp.body, ENOENT_TEXT)

    def test_socket_path_too_long_to_connect(self):
        # ui.sock's path just fits a socket address; rpc.sock's, one byte
        # longer, does not.
        tail = len("/olve_assistance/ui.sock")
        pad = 107 - tail - len(self.root) - 1
        base = os.path.join(self.root, "d" * pad)
        ui_sock = os.path.join(base, "olve_assistance", "ui.sock")
        self.assertEqual(len(ui_sock.encode()), 107)
        server = Server(sock_dir=base, sock_path=ui_sock).start()
        self.addCleanup(server.stop)
        for method, target in (("POST", "/rpc"), ("GET", "/api/attachment/1")):
            with self.subTest(target):
                resp = server.request(method, target, body=b"{}" if method == "POST" else b"")
                self.assertEqual(resp.status, 502, resp)
                self.assertTrue(resp.body.startswith(b"Backend unavailable: "), resp.body)
                self.assertGreater(len(resp.body), len(b"Backend unavailable: "))


# ---------------------------------------------------------------------------
# /api/attachment/{id}
# ---------------------------------------------------------------------------

class AttachmentRequestTest(BridgeTestBase):
    def setUp(self):
        super().setUp()
        self.stub.default = Reply(http_answer("HTTP/1.1 200 OK", [("Content-Length", "2")], b"ok"))

    def test_id_parsing(self):
        good = [("5", "5"), ("+5", "5"), ("007", "7"), ("0", "0"),
                ("18446744073709551615", "18446744073709551615"), ("%31%32", "12"), ("%2B9", "9")]
        for raw, decimal in good:
            with self.subTest(id=raw):
                before = self.stub.count()
                resp = self.request("GET", "/api/attachment/" + raw)
                self.assertEqual((resp.status, resp.body), (200, b"ok"), resp)
                self.assertEqual(self.one_exchange(before).request,
                                 attachment_request_bytes(decimal))
        bad = [("abc", "abc"), ("18446744073709551616", "18446744073709551616"),
               ("99999999999999999999999", "99999999999999999999999"), ("-1", "-1"),
               ("1.5", "1.5"), ("+", "+"), ("++5", "++5"), ("0x10", "0x10"), ("1a", "1a"),
               ("%41", "A"), ("%205", " 5")]
        for raw, decoded in bad:
            for method in ("GET", "HEAD"):
                with self.subTest(id=raw, method=method):
                    before = self.stub.count()
                    with self.connect() as conn:
                        conn.send(build_request(method, "/api/attachment/" + raw))
                        resp = conn.read_response(head=(method == "HEAD"))
                    text = f"Invalid URL: Cannot parse `id` with value `{decoded}` to a `u64`"
                    self.assertEqual(resp.status, 400, resp)
                    self.assertEqual(resp.header("content-type"), TEXT_PLAIN)
                    if method == "GET":
                        self.assertEqual(resp.text, text)
                    time.sleep(0.05)
                    self.assertEqual(self.stub.count(), before, "backend contacted")

    def test_other_methods_are_refused(self):
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
            with self.subTest(method):
                before = self.stub.count()
                resp = self.request(method, "/api/attachment/5", body=b"x")
                self.assertEqual(resp.status, 405, resp)
                self.assertEqual(resp.header("allow"), "GET,HEAD")
                self.assertEqual(resp.body, b"")
                time.sleep(0.05)
                self.assertEqual(self.stub.count(), before, "backend contacted")

    def test_request_bytes_reach_the_backend_exactly(self):
        cases = [
            ("no headers", "GET", "5", [], b"", []),
            ("HEAD is fetched with GET", "HEAD", "5", [], b"", []),
            ("identity and validator in fixed order", "GET", "42",
             [("If-None-Match", '"v2"'), ("X-Proxy-Auth-Method", "cookie"),
              ("x-olve-claims", "c"), ("X-OLVE-CONTEXT", "ctx"), ("x-olve-user", "bob"),
              ("Cookie", "sid=1"), ("Accept", "image/*"), ("If-Modified-Since", "x"),
              ("Range", "bytes=0-1")],
             b"", [("X-Olve-User", b"bob"), ("X-Olve-Context", b"ctx"), ("X-Olve-Claims", b"c"),
                   ("X-Proxy-Auth-Method", b"cookie"), ("If-None-Match", b'"v2"')]),
            ("HEAD with identity", "HEAD", "42", [("x-olve-user", "bob"),
                                                  ("if-none-match", 'W/"a", "b"')],
             b"", [("X-Olve-User", b"bob"), ("If-None-Match", b'W/"a", "b"')]),
            ("unusable values are absent", "GET", "1",
             [("x-olve-user", b"\xc3\xa9"), ("if-none-match", b'"\xff"'),
              ("x-olve-context", "ok\tvalue")],
             b"", [("X-Olve-Context", b"ok\tvalue")]),
            ("first occurrence wins", "GET", "1",
             [("if-none-match", '"first"'), ("If-None-Match", '"second"'),
              ("x-olve-claims", "one"), ("x-olve-claims", "two")],
             b"", [("X-Olve-Claims", b"one"), ("If-None-Match", b'"first"')]),
            ("empty validator is present", "GET", "1", [("if-none-match", "")], b"",
             [("If-None-Match", b"")]),
            ("request body ignored", "GET", "3", [("Content-Type", "application/json")],
             b'{"x":1}', []),
        ]
        for name, method, ident, headers, body, lines in cases:
            with self.subTest(name):
                before = self.stub.count()
                with self.connect() as conn:
                    conn.send(build_request(method, "/api/attachment/" + ident, headers, body))
                    resp = conn.read_response(head=(method == "HEAD"))
                self.assertEqual(resp.status, 200, resp)
                ex = self.one_exchange(before)
                self.assertEqual(ex.request, attachment_request_bytes(ident, lines))
                self.assertEqual(ex.extra, b"")


class AttachmentResponseTest(BridgeTestBase):
    def fetch(self, answer, method="GET", headers=()):
        self.stub.push(Reply(answer) if answer is not None else CloseNow())
        with self.connect() as conn:
            conn.send(build_request(method, "/api/attachment/11", headers))
            resp = conn.read_response(head=(method == "HEAD"))
            # The connection stays usable, so the answer was framed correctly.
            conn.send(build_request("GET", "/health"))
            self.assertEqual(conn.read_response().status, 200)
        return resp

    def check_answer(self, resp, status, headers, body, length):
        self.assertEqual(resp.status, status, resp)
        self.assertEqual(resp.body, body)
        for name, _ in resp.raw_headers:
            self.assertEqual(name, name.lower(), resp)
        copied = copied_headers(resp, tuple(n for n in COPIED if n != "content-length"))
        self.assertEqual(copied, headers, resp.raw_head)
        for name in ("set-cookie", "last-modified", "x-other", "server-timing", "x-etag"):
            self.assertIsNone(resp.header(name), resp)
        if length == "chunked":
            self.assertEqual(resp.header_all("transfer-encoding"), ["chunked"], resp)
            self.assertIsNone(resp.header("content-length"), resp)
        elif length is not None:
            self.assertEqual(copied_headers(resp, ("content-length",)),
                             {"content-length": [length.encode()]}, resp)
            self.assertIsNone(resp.header("transfer-encoding"), resp)

    def test_status_headers_and_body(self):
        cases = [
            # name, backend answer, status, copied headers (without content-length),
            # body, content-length sent (bytes), or "chunked", or None (not checked)
            ("copied and dropped headers", b"HTTP/1.1 200 OK\r\n"
             b"Content-Type: image/png\r\nContent-Length: 5\r\nETag: \"v1\"\r\n"
             b"Cache-Control: private, max-age=60\r\n"
             b"Content-Disposition: inline; filename=\"a: b.png\"\r\nSet-Cookie: s=1\r\n"
             b"Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\nX-Other: 1\r\n\r\nabcde",
             200, {"content-type": [b"image/png"], "etag": [b'"v1"'],
                   "cache-control": [b"private, max-age=60"],
                   "content-disposition": [b'inline; filename="a: b.png"']},
             b"abcde", b"5"),
            ("not modified", b"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n",
             304, {"etag": [b'"v1"']}, b"", None),
            ("not found with a type", b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
             b"\r\nno such attachment", 404, {"content-type": [b"text/plain"]},
             b"no such attachment", "chunked"),
            ("not found without a type", b"HTTP/1.1 404 Not Found\r\n\r\nmissing",
             404, {}, b"missing", "chunked"),
            ("no space after the colon", b"HTTP/1.1 200 OK\r\ncontent-type:text/plain\r\n"
             b"ETag:\"x\"\r\nContent-Length: 2\r\n\r\nhi", 200, {}, b"hi", b"2"),
            ("names in any case", b"HTTP/1.1 200 OK\r\nCONTENT-TYPE: a/b\r\neTaG: W/\"x\"\r\n"
             b"cache-CONTROL: no-store\r\ncontent-LENGTH: 1\r\nContent-DISPOSITION: attachment\r\n"
             b"\r\nz", 200, {"content-type": [b"a/b"], "etag": [b'W/"x"'],
                             "cache-control": [b"no-store"],
                             "content-disposition": [b"attachment"]}, b"z", b"1"),
            ("repeated lines copied as often", b"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n"
             b"ETag: a\r\nCache-Control: private\r\nETag: b\r\nCache-Control: no-cache\r\n\r\nq",
             200, {"cache-control": [b"no-cache", b"private", b"no-cache"], "etag": [b"a", b"b"]},
             b"q", "chunked"),
            ("values not trimmed", b"HTTP/1.1 200 OK\r\nETag:   \"sp\"  \r\n"
             b"Content-Type:  text/plain\t\r\nCache-Control: \r\n\r\nv", 200,
             {"etag": [b'  "sp"  '], "content-type": [b" text/plain\t"], "cache-control": [b""]},
             b"v", "chunked"),
            ("names that only look alike", b"HTTP/1.1 200 OK\r\nETag : x\r\n Content-Type: y\r\n"
             b"X-ETag: z\r\nContent-Type-Options: n\r\nX-Note: see ETag: q\r\nETag:a: b\r\n"
             b"Etag\r\n\r\nw", 200, {}, b"w", "chunked"),
            ("split at the first colon and space", b"HTTP/1.1 200 OK\r\n"
             b"Content-Disposition: attachment; filename=\"x: y.txt\"\r\n\r\nd",
             200, {"content-disposition": [b'attachment; filename="x: y.txt"']}, b"d", "chunked"),
            ("lines ended by a bare line feed", b"HTTP/1.1 201 Created\nETag: lf\n"
             b"Content-Type: text/x\r\n\r\nbody", 201,
             {"etag": [b"lf"], "content-type": [b"text/x"]}, b"body", "chunked"),
            ("tab inside a value", b"HTTP/1.1 200 OK\r\nETag: a\tb\r\n\r\nt", 200,
             {"etag": [b"a\tb"]}, b"t", "chunked"),
            ("UTF-8 and invalid bytes in a value", b"HTTP/1.1 200 OK\r\n"
             b"Content-Disposition: attachment; filename=\"caf\xc3\xa9\xff.txt\"\r\n\r\nu", 200,
             {"content-disposition": [b'attachment; filename="caf\xc3\xa9\xef\xbf\xbd.txt"']},
             b"u", "chunked"),
            ("control bytes in dropped lines", b"HTTP/1.1 200 O\x01K\r\nX-Junk: a\x01b\r\n"
             b"Set-Cookie: \x7f\r\nX-Cr: a\rb\r\nContent-Length: 1\r\n\r\nj", 200, {}, b"j", b"1"),
            ("body bytes unchanged", b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream"
             b"\r\n\r\n\x00\xff\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200,
             {"content-type": [b"application/octet-stream"]},
             b"\x00\xff\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "chunked"),
            ("empty body", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, {}, b"", b"0"),
        ]
        for name, answer, status, headers, body, length in cases:
            with self.subTest(name):
                self.check_answer(self.fetch(answer), status, headers, body,
                                  length.decode() if isinstance(length, bytes) else length)

    def test_status_line(self):
        tail = b"\r\nContent-Type: text/x\r\nContent-Length: 4\r\n\r\nbody"
        cases = [
            (b"HTTP/1.1 200 OK", 200), (b"HTTP/1.1 +201 Created", 201),
            (b"HTTP/1.1 0404 Not Found", 404), (b"HTTP/1.1 00200", 200),
            (b"HTTP/1.1   202   Accepted", 202), (b"HTTP/1.1\t203\tx", 203),
            (b"HTTP/1.0 410 Gone", 410), (b"anything 418", 418),
            (b"HTTP/1.1 599 Edge", 599), (b"HTTP/1.1 999 Custom", 999),
            (b"HTTP/1.1 2000 Big", 502), (b"HTTP/1.1 099 Low", 502), (b"HTTP/1.1 1000", 502),
            (b"HTTP/1.1 65535", 502), (b"HTTP/1.1 65536", 502), (b"HTTP/1.1 70000", 502),
            (b"HTTP/1.1 abc", 502), (b"HTTP/1.1", 502), (b"HTTP/1.1 -200", 502),
            (b"HTTP/1.1 ++200", 502), (b"HTTP/1.1 2e2", 502), (b"HTTP/1.1 200.0", 502),
            (b"HTTP/1.1 20 0", 502), (b"", 502), (b"HTTP/1.1 0x1F4", 502),
        ]
        for line, status in cases:
            with self.subTest(line=line):
                resp = self.fetch(line + tail)
                self.check_answer(resp, status, {"content-type": [b"text/x"]}, b"body", "4")

    def test_header_values_that_cannot_be_sent(self):
        values = [b"a\x01b", b"x\x7f", b"a\rb", b"\x00", b"v\x0bw", b"\x1b[0m", b"end\x1f"]
        for name in ("ETag", "Content-Type", "Cache-Control", "Content-Disposition"):
            for value in values:
                with self.subTest(name=name, value=value):
                    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n" +
                              name.encode() + b": " + value + b"\r\n\r\nbody")
                    resp = self.fetch(answer)
                    self.assertEqual(resp.status, 502, resp)
                    self.assertEqual(resp.body, b"")
                    self.assertEqual(resp.header("content-type"), TEXT_PLAIN, resp)
                    self.assertIsNone(resp.header("etag"), resp)

    def test_answers_without_empty_line(self):
        for name, answer in [("head without end", b"HTTP/1.1 200 OK\r\nETag: x\r\n"),
                             ("three bytes", b"abc"), ("nothing", None),
                             ("bare line feeds", b"HTTP/1.1 200 OK\nETag: x\n\nbody"),
                             ("three of the four separator bytes", b"HTTP/1.1 200 OK\r\n\r")]:
            with self.subTest(name):
                resp = self.fetch(answer)
                self.assertEqual((resp.status, resp.body), (502, b"Invalid response"), resp)
                self.assertEqual(resp.header_all("content-type"), [TEXT_PLAIN])
                self.assertIsNone(resp.header("etag"))

    def test_empty_status_line_keeps_headers_and_body(self):
        resp = self.fetch(b"\r\nETag: e\r\n\r\nrest")
        self.check_answer(resp, 502, {"etag": [b"e"]}, b"rest", "chunked")
        resp = self.fetch(b"\r\n\r\nrest")
        self.check_answer(resp, 502, {}, b"rest", "chunked")

    def test_head_requests(self):
        cases = [
            (b"HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 5\r\nETag: h\r\n\r\nhello",
             200, {"content-type": [b"image/gif"], "etag": [b"h"]}, "5"),
            (b"HTTP/1.1 304 Not Modified\r\nETag: h\r\n\r\n", 304, {"etag": [b"h"]}, None),
            (b"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", 404, {}, "7"),
        ]
        for answer, status, headers, length in cases:
            with self.subTest(status=status):
                before = self.stub.count()
                resp = self.fetch(answer, method="HEAD", headers=[("If-None-Match", "h")])
                self.check_answer(resp, status, headers, b"", length)
                self.assertEqual(self.stub.exchanges[before].request,
                                 attachment_request_bytes("11", [("If-None-Match", b"h")]))

    def test_cache_validation_round_trip(self):
        def script(request):
            if b"\r\nIf-None-Match: \"v7\"\r\n" in request:
                return Reply(b"HTTP/1.1 304 Not Modified\r\nETag: \"v7\"\r\n\r\n")
            return Reply(b"HTTP/1.1 200 OK\r\nETag: \"v7\"\r\nContent-Length: 4\r\n\r\ndata")

        self.stub.script = script
        first = self.request("GET", "/api/attachment/8")
        self.assertEqual((first.status, first.header("etag"), first.body), (200, '"v7"', b"data"))
        again = self.request("GET", "/api/attachment/8", [("If-None-Match", first.header("etag"))])
        self.assertEqual((again.status, again.header("etag"), again.body), (304, '"v7"', b""))

    def test_body_arrives_while_the_backend_still_sends(self):
        for framing, head in (("content-length", b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n"),
                              ("chunked", b"HTTP/1.1 200 OK\r\n\r\n")):
            with self.subTest(framing):
                hold = threading.Event()
                self.addCleanup(hold.set)
                self.stub.push(Reply([head + b"Q" * 1000, b"R" * 1000], hold=hold))
                with self.connect() as conn:
                    conn.send(build_request("GET", "/api/attachment/12"))
                    deadline = time.monotonic() + 3
                    while conn.buf.count(b"Q") < 1000:
                        conn._fill(deadline)
                    hold.set()
                    resp = conn.read_response()
                self.assertEqual(resp.body, b"Q" * 1000 + b"R" * 1000)
                if framing == "chunked":
                    self.assertEqual(resp.header("transfer-encoding"), "chunked")
                else:
                    self.assertEqual(resp.header("content-length"), "2000")

    def test_backend_closing_before_declared_length(self):
        self.stub.push(Reply(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: s\r\n\r\n" + b"x" * 40))
        with self.connect() as conn:
            conn.send(build_request("GET", "/api/attachment/13"))
            data = conn.wait_closed(timeout=5)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertIn(b"\r\ncontent-length: 100\r\n", head.lower() + b"\r\n")
        self.assertEqual(body, b"x" * 40)


# ---------------------------------------------------------------------------
# Large attachments: streaming with bounded memory
# ---------------------------------------------------------------------------

class ChunkedDecoder:
    """Incremental decoder of a chunked body that keeps only counts and a
    sample of the start."""

    def __init__(self):
        self.pending = b""
        self.remaining = 0          # bytes left in the current chunk (+2 for its CRLF)
        self.total = 0
        self.start = b""
        self.last_chunk = False
        self.done = False

    def feed(self, data):
        self.pending += data
        while not self.done:
            if self.last_chunk:
                self.done = self.pending.startswith(b"\r\n")
                return
            if self.remaining:
                take = min(self.remaining, len(self.pending))
                if not take:
                    return
                body = self.pending[:take]
                data_len = max(0, min(take, self.remaining - 2))
                if len(self.start) < 4096:
                    self.start += body[:data_len][:4096 - len(self.start)]
                self.total += data_len
                self.remaining -= take
                self.pending = self.pending[take:]
                continue
            nl = self.pending.find(b"\r\n")
            if nl < 0:
                return
            size = int(self.pending[:nl].split(b";")[0], 16)
            self.pending = self.pending[nl + 2:]
            if size == 0:
                self.last_chunk = True
                continue
            self.remaining = size + 2


class LargeAttachmentTest(BridgeTestBase):
    SIZE = 200 * 1024 * 1024
    CHUNK = len(PATTERN) * 4096
    RSS_SLACK_KIB = 10 * 1024

    def test_streamed_with_bounded_memory(self):
        heads = [
            ("content-length", b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               b"Content-Length: %d\r\n\r\n" % self.SIZE),
            ("chunked", b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"),
        ]
        # Warm up the server's buffers with a first, smaller transfer.
        self.stub.push(Stream(heads[0][1].replace(b"%d" % self.SIZE, b"%d" % self.CHUNK),
                              self.CHUNK, self.CHUNK))
        self.assertEqual(len(self.request("GET", "/api/attachment/1", timeout=10).body), self.CHUNK)
        for framing, head in heads:
            with self.subTest(framing):
                baseline = self.server.rss_kib()
                self.stub.push(Stream(head, self.SIZE, self.CHUNK))
                peak, total, start = self.download(framing)
                after = self.server.rss_kib()
                self.assertEqual(total, self.SIZE)
                self.assertEqual(start, pattern_bytes(0, len(start)))
                self.assertLess(peak - baseline, self.RSS_SLACK_KIB,
                                f"RSS grew from {baseline} KiB to {peak} KiB during the transfer")
                self.assertLess(after - baseline, self.RSS_SLACK_KIB,
                                f"RSS grew from {baseline} KiB to {after} KiB")

    def download(self, framing):
        """Fetch the attachment, pausing once so the backend runs ahead of the
        client; returns (peak RSS in KiB, body bytes, first bytes of the body)."""
        peak = 0
        buf = bytearray(1 << 20)
        with self.connect(timeout=30) as conn:
            conn.send(build_request("GET", "/api/attachment/2"))
            deadline = time.monotonic() + 10
            while b"\r\n\r\n" not in conn.buf:
                conn._fill(deadline)
            end = conn.buf.index(b"\r\n\r\n") + 4
            resp, _ = parse_one_response(conn.buf[:end], head=True)
            first = conn.buf[end:]
            conn.buf = b""
            if framing == "chunked":
                self.assertEqual(resp.header("transfer-encoding"), "chunked", resp)
                decoder = ChunkedDecoder()
                decoder.feed(first)
            else:
                self.assertEqual(resp.header("content-length"), str(self.SIZE), resp)
                total, start = len(first), first[:4096]
            received = len(first)
            paused = False
            sock = conn.sock
            sock.settimeout(30)
            while True:
                if framing == "chunked" and decoder.done:
                    break
                if framing != "chunked" and total >= self.SIZE:
                    break
                n = sock.recv_into(buf)
                if not n:
                    break
                received += n
                if framing == "chunked":
                    decoder.feed(bytes(buf[:n]))
                else:
                    if len(start) < 4096:
                        start += bytes(buf[:min(n, 4096 - len(start))])
                    total += n
                if not paused and received > (8 << 20):
                    paused = True
                    time.sleep(1.0)  # the backend keeps sending meanwhile
                    peak = max(peak, self.server.rss_kib())
                if received % (16 << 20) < n:
                    peak = max(peak, self.server.rss_kib())
            peak = max(peak, self.server.rss_kib())
        if framing == "chunked":
            return peak, decoder.total, decoder.start
        return peak, total, start

    def test_client_leaving_mid_transfer_stops_the_backend_exchange(self):
        self.stub.push(Stream(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.SIZE,
                              self.SIZE, self.CHUNK))
        conn = self.connect()
        conn.send(build_request("GET", "/api/attachment/3"))
        deadline = time.monotonic() + 5
        while len(conn.buf) < (2 << 20):
            conn._fill(deadline)
        ex = self.stub.wait_exchanges(1)[0]
        conn.close()
        self.assertTrue(ex.peer_closed.wait(2), "backend connection still open")
        self.assertFalse(ex.sent_all)
        self.assertLess(ex.body_sent, self.SIZE)
        self.assertTrue(self.server.alive())


# ---------------------------------------------------------------------------
# Abandoned exchanges
# ---------------------------------------------------------------------------

class AbandonTest(BridgeTestBase):
    PROMPT = 1.0

    def setUp(self):
        super().setUp()
        self.stub.default = Stall()

    def assert_backend_released(self, ex, closed_at):
        self.assertTrue(ex.peer_closed.wait(self.PROMPT + 1), f"backend connection still open: {ex}")
        self.assertLess(ex.peer_closed_at - closed_at, self.PROMPT)

    def assert_no_error_logged_since(self, seen):
        """A client leaving is routine: no ERROR line (it used to log "handler failed")."""
        self.assertEqual(self.request("GET", "/health").status, 200)
        time.sleep(0.3)  # the log is read by another thread
        errors = [l for l in self.server.lines()[seen:] if (parse_log_line(strip_ansi(l)) or ("", ""))[1] == "ERROR"]
        self.assertEqual(errors, [])

    def test_http1_client_leaves_while_the_backend_is_silent(self):
        cases = [("rpc", "POST", "/rpc", b'{"id":1}'),
                 ("attachment", "GET", "/api/attachment/5", b""),
                 ("attachment HEAD", "HEAD", "/api/attachment/5", b"")]
        seen = len(self.server.lines())
        for name, method, target, body in cases:
            for how in ("close", "shutdown both ways"):
                with self.subTest(name, how=how):
                    before = self.stub.count()
                    conn = self.connect()
                    conn.send(build_request(method, target, body=body))
                    ex = self.stub.wait_exchanges(before + 1)[before]
                    time.sleep(0.1)
                    closed_at = time.monotonic()
                    if how == "close":
                        conn.close()
                    else:
                        conn.sock.shutdown(socket.SHUT_RDWR)
                    self.assert_backend_released(ex, closed_at)
                    conn.close()
        self.assert_no_error_logged_since(seen)

    def test_http1_client_leaves_right_after_its_request(self):
        # Gone before the backend exchange has started: the handler is
        # cancelled between its steps rather than inside a pending read.
        seen = len(self.server.lines())
        for name, method, target, body in [("rpc", "POST", "/rpc", b'{"id":1}'),
                                           ("attachment", "GET", "/api/attachment/5", b"")]:
            with self.subTest(name):
                for _ in range(10):
                    conn = self.connect()
                    conn.send(build_request(method, target, body=body))
                    conn.close()
        self.assert_no_error_logged_since(seen)

    def h2_request(self, stream, method, path, body=b""):
        frames = h2_frame(H2_HEADERS, END_HEADERS | (0 if body else END_STREAM), stream,
                          hpack_literal_block([(":method", method), (":scheme", "http"),
                                               (":path", path), (":authority", "localhost"),
                                               ("x-olve-user", "h2user")]))
        if body:
            frames += h2_frame(H2_DATA, END_STREAM, stream, body)
        return frames

    def test_http2_stream_reset_abandons_only_that_stream(self):
        cases = [("rpc", "POST", "/rpc", b"one", b"three", "/rpc", "/rpc"),
                 ("attachment", "GET", "/api/attachment/1", b"", b"", "/api/attachment/1",
                  "/api/attachment/3")]
        for name, method, _, body1, body3, path1, path3 in cases:
            with self.subTest(name):
                gate = threading.Event()
                self.addCleanup(gate.set)
                answer = [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", b"still here"]

                def script(request, path3=path3, body3=body3, gate=gate, answer=answer):
                    first = request.split(b"\r\n", 1)[0]
                    if (path3 == "/rpc" and request.endswith(b"\r\n\r\n" + body3)) or \
                            first == b"GET " + path3.encode() + b" HTTP/1.1":
                        return Reply(answer, gate=gate, delay=0.05)
                    return Stall()

                self.stub.script = script
                before = self.stub.count()
                with H2Conn(self.server.sock_path) as conn:
                    conn.handshake()
                    conn.send(self.h2_request(1, method, path1, body1) +
                              self.h2_request(3, method, path3, body3))
                    exchanges = self.stub.wait_exchanges(before + 2)[before:before + 2]
                    sibling = [e for e in exchanges if isinstance(script(e.request), Reply)]
                    reset = [e for e in exchanges if e not in sibling]
                    self.assertEqual((len(reset), len(sibling)), (1, 1), exchanges)
                    self.assertIn(b"\r\nX-Olve-User: h2user\r\n", reset[0].request)
                    closed_at = time.monotonic()
                    conn.send(h2_frame(H2_RST_STREAM, 0, 1, struct.pack(">I", H2_CANCEL)))
                    self.assert_backend_released(reset[0], closed_at)
                    self.assertFalse(sibling[0].peer_closed.is_set())
                    gate.set()

                    def finished(frames):
                        return any(f[2] == 3 and f[0] in (H2_DATA, H2_HEADERS) and f[1] & END_STREAM
                                   for f in frames)

                    self.assertTrue(conn.read_frames(finished), conn.frames)
                    frames = conn.frames
                self.assertFalse([f for f in frames if f[0] == H2_GOAWAY], frames)
                heads = [f for f in frames if f[0] == H2_HEADERS and f[2] == 3]
                self.assertEqual(len(heads), 1, frames)
                self.assertIn(hpack_status(heads[0][3]), (200, None))
                got = b"".join(f[3] for f in frames if f[0] == H2_DATA and f[2] == 3)
                self.assertEqual(got, b"still here")
                self.stub.script = None
        self.assertEqual(self.request("GET", "/health").status, 200)

    def test_http2_connection_closed_abandons_every_stream(self):
        seen = len(self.server.lines())
        before = self.stub.count()
        conn = H2Conn(self.server.sock_path)
        conn.handshake()
        conn.send(self.h2_request(1, "POST", "/rpc", b"{}") +
                  self.h2_request(3, "GET", "/api/attachment/4") +
                  self.h2_request(5, "PUT", "/rpc", b"[]"))
        exchanges = self.stub.wait_exchanges(before + 3)[before:]
        time.sleep(0.1)
        closed_at = time.monotonic()
        conn.close()
        for ex in exchanges:
            with self.subTest(request=ex.request.split(b"\r\n", 1)[0]):
                self.assert_backend_released(ex, closed_at)
        self.assert_no_error_logged_since(seen)


# ---------------------------------------------------------------------------
# HTTP/2 end to end through curl
# ---------------------------------------------------------------------------

class Http2BridgeTest(BridgeTestBase):
    def setUp(self):
        if not curl_available():
            self.skipTest("curl not installed")
        super().setUp()

    def test_rpc(self):
        cases = [
            ("POST with identity", "POST", [("X-Olve-User", "carol"), ("x-olve-claims", "cl"),
                                            ("Cookie", "a=b"), ("Content-Type", "text/plain")],
             '{"jsonrpc":"2.0","id":5,"method":"user.me"}',
             [("X-Olve-User", b"carol"), ("X-Olve-Claims", b"cl")]),
            ("GET without body", "GET", [("x-proxy-auth-method", "mtls")], None,
             [("X-Proxy-Auth-Method", b"mtls")]),
            ("DELETE with body", "DELETE", [], "[]", []),
        ]
        for name, method, headers, data, identity in cases:
            with self.subTest(name):
                self.stub.push(Reply(b"HTTP/1.1 500 Error\r\nContent-Type: text/html\r\n\r\n{\"h2\":1}"))
                before = self.stub.count()
                resp = curl_h2(self.server.sock_path, "/rpc", method if method != "POST" else None,
                               headers, data)
                self.assertEqual(resp.version, "HTTP/2")
                self.assertEqual((resp.status, resp.body), (200, b'{"h2":1}'), resp)
                self.assertEqual(resp.header_all("content-type"), ["application/json"])
                ex = self.one_exchange(before)
                self.assertEqual(ex.request,
                                 rpc_request_bytes((data or "").encode(), identity))

    def test_rpc_body_size_limit(self):
        body = pattern_bytes(0, LIMIT + 1)
        for name, size in (("exactly the limit", LIMIT), ("one byte over", LIMIT + 1)):
            with self.subTest(name):
                with tempfile.NamedTemporaryFile(dir="/tmp") as f:
                    f.write(body[:size])
                    f.flush()
                    before = self.stub.count()
                    resp = curl_h2(self.server.sock_path, "/rpc", data="@" + f.name, timeout=30)
                ex = self.one_exchange(before)
                self.assertEqual(resp.status, 200, resp)
                forwarded = body[:size] if size <= LIMIT else b""
                self.assertTrue(ex.request == rpc_request_bytes(forwarded),
                                f"forwarded {len(ex.request)} bytes: {ex.head!r}")

    def test_attachment(self):
        cases = [
            ("with length", b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n"
             b"ETag: \"a\"\r\nSet-Cookie: x=1\r\n\r\nPNG!", "GET", [("If-None-Match", '"z"')],
             200, b"PNG!", {"content-type": "image/png", "etag": '"a"', "content-length": "4"}),
            ("without length", b"HTTP/1.1 200 OK\r\nCache-Control: private\r\n\r\nstream",
             "GET", [], 200, b"stream", {"cache-control": "private"}),
            ("not modified", b"HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", "GET",
             [("If-None-Match", '"a"')], 304, b"", {"etag": '"a"'}),
            ("HEAD", b"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", "HEAD", [],
             404, b"", {"content-length": "7"}),
            ("unusable status", b"HTTP/1.1 2000 X\r\nContent-Length: 3\r\n\r\nbad", "GET", [],
             502, b"bad", {"content-length": "3"}),
            ("invalid answer", b"abc", "GET", [], 502, b"Invalid response",
             {"content-type": TEXT_PLAIN}),
        ]
        for (name, answer, method, headers, status, body, expect), pieces in itertools.product(
                cases, ("one write", "head and body apart", "byte by byte")):
            with self.subTest(name, pieces=pieces):
                if pieces == "one write":
                    self.stub.push(Reply(answer))
                elif pieces == "byte by byte":
                    self.stub.push(Reply(answer, pieces=len(answer), delay=0.002))
                else:
                    end = answer.find(b"\r\n\r\n") + 4 if b"\r\n\r\n" in answer else len(answer)
                    self.stub.push(Reply([answer[:end], answer[end:]], delay=0.05))
                before = self.stub.count()
                resp = curl_h2(self.server.sock_path, "/api/attachment/21", method, headers,
                               timeout=5)
                self.assertEqual(resp.version, "HTTP/2")
                self.assertEqual((resp.status, resp.body), (status, body), resp)
                for hname, value in expect.items():
                    self.assertEqual(resp.header_all(hname), [value], resp)
                self.assertIsNone(resp.header("set-cookie"))
                lines = [("If-None-Match", v.encode()) for _, v in headers]
                self.assertEqual(self.one_exchange(before).request,
                                 attachment_request_bytes("21", lines))

    def test_large_attachment_over_http2(self):
        size = 32 * 1024 * 1024
        chunk = len(PATTERN) * 4096
        self.stub.push(Stream(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size, size, chunk))
        proc = subprocess.run(
            ["curl", "-sS", "--http2-prior-knowledge", "--unix-socket", self.server.sock_path,
             "-o", "/dev/null", "-w", "%{http_version} %{response_code} %{size_download}",
             "http://localhost/api/attachment/22"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(), f"2 200 {size}")


if __name__ == "__main__":
    unittest.main()
