"""What keeps other sites and hostile input out, against the real executable:
the same-origin rule of /rpc and /ws/user/{id} over both protocols, the
headers of each kind of answer, the prefix check, the inbound WebSocket
caps, escaped log text, /health during a backend stall, and the settings."""

import base64
import hashlib
import html
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

from backend_stub import BackendStub, Reply, Stall, http_answer
from harness import (Server, build_request, curl_available, curl_h2, parse_log_line, require_binary,
                     run_to_exit, strip_ansi)
from ws_client import WsClient, handshake_headers, new_key

TEXT_PLAIN = "text/plain; charset=utf-8"
RPC_BODY = b'{"jsonrpc":"2.0","id":1,"method":"channel.list","params":{}}'
RPC_ANSWER = b'{"jsonrpc":"2.0","id":1,"result":[]}'
REFUSED = b"cross-origin request refused"
PORTAL = "https://portal.example.com"


def warn_lines(server, message, since=0):
    out = []
    for line in server.lines()[since:]:
        parsed = parse_log_line(strip_ansi(line))
        if parsed and parsed[1] == "WARN" and parsed[3].startswith(message):
            out.append(parsed[3])
    return out


def wait_until(fn, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.02)
    return fn()


class FencesCase(unittest.TestCase):
    args = ()
    env = {"CORDYL_AUTH_MODE": "dev"}

    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.server = Server(args=cls.args, env=cls.env).start()
        cls.stub = BackendStub(cls.server.sock_dir, default=Reply(http_answer(
            "HTTP/1.1 200 OK", [("Content-Type", "application/json")], RPC_ANSWER))).start()

    @classmethod
    def tearDownClass(cls):
        cls.stub.stop()
        cls.server.stop()


class OriginRuleTest(FencesCase):
    args = ("--allowed-origin", PORTAL)

    # name, request headers (Host included), refused
    CASES = [
        ("no Origin", [("Host", "ui.example")], False),
        ("same origin by Host", [("Host", "ui.example:8080"), ("Origin", "http://ui.example:8080")], False),
        ("forwarded https host",
         [("Host", "olve_ui"), ("X-Forwarded-Host", "chat.example.com"), ("X-Forwarded-Proto", "https"),
          ("Origin", "https://chat.example.com")], False),
        ("allowed further origin", [("Host", "ui.example"), ("Origin", PORTAL)], False),
        ("another site", [("Host", "ui.example"), ("Origin", "https://evil.example")], True),
        ("same host, other scheme",
         [("Host", "olve_ui"), ("X-Forwarded-Host", "chat.example.com"), ("X-Forwarded-Proto", "https"),
          ("Origin", "http://chat.example.com")], True),
        ("opaque origin", [("Host", "ui.example"), ("Origin", "null")], True),
    ]

    def check_rpc(self, resp, refused, before, name):
        if refused:
            self.assertEqual((resp.status, resp.header("content-type"), resp.body), (403, TEXT_PLAIN, REFUSED), name)
            time.sleep(0.05)
            self.assertEqual(self.stub.count(), before, f"{name}: nothing reaches the backend")
        else:
            self.assertEqual((resp.status, resp.body), (200, RPC_ANSWER), name)

    def test_rpc_over_http1(self):
        for name, headers, refused in self.CASES:
            with self.subTest(name):
                before = self.stub.count()
                resp = self.server.request("POST", "/rpc", headers + [("Content-Type", "text/plain")], RPC_BODY)
                self.check_rpc(resp, refused, before, name)

    @unittest.skipUnless(curl_available(), "curl is not installed")
    def test_rpc_over_http2(self):
        for name, headers, refused in self.CASES:
            with self.subTest(name):
                before = self.stub.count()
                resp = curl_h2(self.server.sock_path, "/rpc", "POST", headers, RPC_BODY)
                self.check_rpc(resp, refused, before, name)

    def test_user_websocket(self):
        for name, headers, refused in self.CASES:
            with self.subTest(name):
                resp, client = WsClient.try_connect(self.server.sock_path, "/ws/user/7", headers)
                if refused:
                    self.assertEqual((resp.status, resp.header("content-type"), resp.body),
                                     (403, TEXT_PLAIN, REFUSED))
                else:
                    self.assertEqual(resp.status, 101)
                    client.abort()

    def test_one_escaped_warning_names_the_origin(self):
        since = len(self.server.lines())
        long_origin = "https://" + "a" * 300 + ".example"
        for origin in ["https://evil.example", long_origin, 'https://x.example"\tforged=1']:
            self.server.request("POST", "/rpc", [("Origin", origin)], RPC_BODY)
        lines = wait_until(lambda: (lambda w: w if len(w) >= 3 else None)(
            warn_lines(self.server, "Cross-origin request refused", since)))
        self.assertEqual(lines[0], "Cross-origin request refused origin=https://evil.example path=/rpc")
        self.assertEqual(lines[1], "Cross-origin request refused origin=" + long_origin[:120] + "... path=/rpc")
        self.assertEqual(lines[2], 'Cross-origin request refused origin=https://x.example\\x22\\x09forged=1 path=/rpc')


class HeadersTest(FencesCase):
    args = ("--frame-ancestors", "'self' https://portal.example.com")

    def policy_of(self, resp):
        policy = resp.header("content-security-policy")
        self.assertIsNotNone(policy, resp)
        return dict((d.strip().split(" ", 1) + [""])[:2] for d in policy.split(";"))

    def test_pages_carry_a_policy_with_the_hashes_of_their_own_inline_code(self):
        for path in ["/", "/editor", "/admin", "/admin/"]:
            for method in ["GET", "HEAD"]:
                with self.subTest(path=path, method=method):
                    resp = self.server.request(method, path, [("X-Forwarded-Prefix", "/apps/team/ui")])
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.header("x-content-type-options"), "nosniff")
                    self.assertEqual(resp.header("referrer-policy"), "same-origin")
                    self.assertIsNone(resp.header("cache-control"))
                    policy = self.policy_of(resp)
                    self.assertEqual(policy["object-src"], "'none'")
                    self.assertEqual(policy["base-uri"], "'self'")
                    self.assertEqual(policy["frame-ancestors"], "'self' https://portal.example.com")
                    if method == "HEAD":
                        continue
                    sources = policy["script-src"].split()
                    self.assertEqual(sources[0], "'self'")
                    self.assertNotIn("'unsafe-inline'", sources)
                    page = resp.body.decode()
                    inline = re.findall(r"<script>(.*?)</script>", page, re.S)
                    handlers = {html.unescape(v) for v in re.findall(r'\son[a-z]+="([^"]*)"', page)}
                    self.assertTrue(inline)
                    want = {"'sha256-" + base64.b64encode(hashlib.sha256(t.encode()).digest()).decode() + "'"
                            for t in list(inline) + sorted(handlers)}
                    self.assertEqual(want - set(sources), set(), "every inline script and handler is hashed")
                    self.assertEqual("'unsafe-hashes'" in sources, bool(handlers))

    def test_static_files_are_not_sniffed(self):
        for path, status in [("/static/css/chat.css", 200), ("/static/js/chat-app.js", 200)]:
            resp = self.server.request("GET", path)
            self.assertEqual((resp.status, resp.header("x-content-type-options")), (status, "nosniff"), path)
            self.assertIsNone(resp.header("content-security-policy"))

    def test_attachments_are_sandboxed_and_keep_the_backends_headers(self):
        answers = [
            ("HTML upload", "HTTP/1.1 200 OK", [("Content-Type", "text/html"), ("ETag", '"v1"')],
             b"<script>alert(1)</script>", 200),
            ("SVG upload", "HTTP/1.1 200 OK", [("Content-Type", "image/svg+xml"),
                                                ("Content-Disposition", "inline")], b"<svg/>", 200),
            ("not modified", "HTTP/1.1 304 Not Modified", [("ETag", '"v1"')], b"", 304),
            ("missing", "HTTP/1.1 404 Not Found", [("Content-Type", "text/plain")], b"no such", 404),
        ]
        for name, status_line, headers, body, status in answers:
            with self.subTest(name):
                self.stub.push(Reply(http_answer(status_line, headers, body)))
                resp = self.server.request("GET", "/api/attachment/9")
                self.assertEqual(resp.status, status)
                self.assertEqual(resp.header("x-content-type-options"), "nosniff")
                self.assertEqual(resp.header("content-security-policy"), "sandbox")
                for hname, hvalue in headers:
                    self.assertEqual(resp.header(hname.lower()), hvalue)
                self.assertEqual(resp.body, body)

    def test_own_error_answers_are_unchanged(self):
        resp = self.server.request("POST", "/health")
        self.assertEqual((resp.status, resp.header("allow"), resp.body), (405, "GET,HEAD", b""))
        self.assertIsNone(resp.header("content-security-policy"))
        self.assertIsNone(self.server.request("GET", "/health").header("content-security-policy"))


class PrefixTest(FencesCase):
    def test_prefixes_that_would_load_code_from_another_host_are_dropped(self):
        cases = [
            ("/apps/team/ui/", "/apps/team/ui", False),
            ("/x//y", "/x//y", False),
            ("//evil.example", "", True),
            ("/\\evil.example", "", True),
            ("/\t/evil.example", "", True),
            ("/ui/https://evil.example", "", True),
        ]
        for prefix, base, warned in cases:
            with self.subTest(prefix=prefix):
                since = len(self.server.lines())
                resp = self.server.request("GET", "/", [("X-Forwarded-Prefix", prefix)])
                page = resp.body.decode()
                self.assertIn(f'<meta name="base-path" content="{base}">', page)
                refs = re.findall(r'src="([^"]*)"', page)
                self.assertTrue(refs)
                self.assertTrue(all(r.startswith(base + "/static/") for r in refs), refs)
                if warned:
                    lines = wait_until(lambda: warn_lines(self.server, "Ignored unsafe X-Forwarded-Prefix", since))
                    expected = prefix.replace("\\", "\\x5c").replace("\t", "\\x09")
                    self.assertEqual(lines, [f"Ignored unsafe X-Forwarded-Prefix prefix={expected}"])
                else:
                    time.sleep(0.05)
                    self.assertEqual(warn_lines(self.server, "Ignored unsafe", since), [])


class InboundWebSocketTest(FencesCase):
    def open(self, user=7):
        client = WsClient.connect(self.server.sock_path, f"/ws/user/{user}")
        self.addCleanup(client.abort)
        return client

    def test_a_message_beyond_64_KiB_is_closed_with_1009(self):
        cap = 64 * 1024
        cases = [
            ("one frame at the cap", [("text", b"x" * cap, True)], False),
            ("one frame beyond", [("text", b"x" * (cap + 1), True)], True),
            ("fragments adding up beyond", [("text", b"x" * cap, False), ("cont", b"y", True)], True),
            ("binary beyond", [("binary", b"\0" * (cap + 1), True)], True),
        ]
        opcodes = {"text": 1, "binary": 2, "cont": 0}
        for name, frames, closed in cases:
            with self.subTest(name):
                client = self.open()
                for kind, payload, fin in frames:
                    client.send_frame(opcodes[kind], payload, fin=fin)
                if closed:
                    frame = client.recv_frame(timeout=5)
                    self.assertEqual((frame.opcode, frame.payload[:2]), (8, (1009).to_bytes(2, "big")))
                    client.wait_closed(timeout=5)
                else:
                    client.send_ping(b"still")
                    frame = client.recv_frame(timeout=5)
                    self.assertEqual((frame.opcode, frame.payload), (10, b"still"))
                client.abort()

    def test_the_51st_socket_of_a_user_is_refused(self):
        clients = [self.open(user=11) for _ in range(50)]
        resp, extra = WsClient.try_connect(self.server.sock_path, "/ws/user/11")
        self.assertIsNone(extra)
        self.assertEqual((resp.status, resp.header("content-type"), resp.body),
                         (429, TEXT_PLAIN, b"too many connections for this user"))
        self.open(user=12).abort()  # another user is not affected
        clients[0].abort()

        def reopened():
            _, client = WsClient.try_connect(self.server.sock_path, "/ws/user/11")
            if client:
                client.abort()
            return client is not None
        self.assertTrue(wait_until(reopened), "a freed place is taken again")

    def test_upgrades_racing_each_other_do_not_pass_the_cap_together(self):
        # Every handshake is on the wire before any answer is read, so the
        # server admits them while the first ones are still being attached.
        socks = []
        for _ in range(70):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(10)
            sock.connect(self.server.sock_path)
            self.addCleanup(sock.close)
            socks.append(sock)
        for sock in socks:
            sock.sendall(build_request("GET", "/ws/user/13", handshake_headers(new_key())))
        statuses = []
        for sock in socks:
            head = b""
            while b"\r\n" not in head:
                chunk = sock.recv(1)
                self.assertTrue(chunk, "closed before the status line")
                head += chunk
            statuses.append(int(head.split()[1]))
        self.assertEqual((statuses.count(101), statuses.count(429)), (50, 20))

    def test_an_unexpected_type_is_logged_escaped_and_cut(self):
        client = self.open()
        since = len(self.server.lines())
        client.send_json({"type": "hello\n2026-01-01T00:00:00.000000Z ERROR forged", "channel_id": 1})
        client.send_json({"type": "t" * 500, "channel_id": 1})
        lines = wait_until(lambda: (lambda w: w if len(w) >= 2 else None)(
            warn_lines(self.server, "dropped unexpected inbound WS type", since)))
        self.assertEqual(lines[0], "dropped unexpected inbound WS type "
                                   "kind=hello\\x0a2026-01-01T00:00:00.000000Z ERROR forged")
        self.assertEqual(lines[1], "dropped unexpected inbound WS type kind=" + "t" * 120 + "...")


class StalledBackendTest(unittest.TestCase):
    """A backend that accepts and never answers: /health keeps answering at
    once while /rpc, an attachment and an admission wait on it."""

    def test_health_answers_throughout_a_stall(self):
        require_binary()
        with Server() as server, BackendStub(server.sock_dir, default=Stall()) as stub:
            pending = []

            def hold(fn):
                t = threading.Thread(target=fn, daemon=True)
                t.start()
                pending.append(t)

            hold(lambda: server.request("POST", "/rpc", body=RPC_BODY, timeout=60))
            hold(lambda: server.request("GET", "/api/attachment/1", timeout=60))
            hold(lambda: WsClient.try_connect(server.sock_path, "/ws/user/7", [("x-olve-user", "alice")],
                                              timeout=60))
            stub.wait_exchanges(3)
            for _ in range(20):
                started = time.monotonic()
                resp = server.request("GET", "/health", timeout=2)
                self.assertEqual(resp.status, 200)
                self.assertLess(time.monotonic() - started, 2)
            self.assertTrue(all(t.is_alive() for t in pending), "the stalled requests are still waiting")


class DistModeTest(unittest.TestCase):
    def test_the_applications_index_gets_the_page_headers(self):
        require_binary()
        dist = tempfile.mkdtemp(prefix="olvd", dir="/tmp")
        self.addCleanup(shutil.rmtree, dist, True)
        with open(os.path.join(dist, "index.html"), "w") as f:
            f.write("<!DOCTYPE html><script>boot()</script>")
        with Server(args=["--dist", dist]) as server:
            for path in ["/", "/admin", "/some/app/route"]:
                resp = server.request("GET", path)
                self.assertEqual(resp.status, 200, path)
                self.assertEqual(resp.header("x-content-type-options"), "nosniff")
                self.assertEqual(resp.header("referrer-policy"), "same-origin")
                self.assertEqual(resp.header("content-security-policy"),
                                 "object-src 'none'; base-uri 'self'; frame-ancestors 'self'")
        shutil.rmtree(dist)
        with Server(args=["--dist", dist]) as server:
            resp = server.request("GET", "/")
            self.assertEqual((resp.status, resp.body), (404, b"dist/index.html not found"))
            self.assertIsNone(resp.header("content-security-policy"))


class SettingsTest(unittest.TestCase):
    def test_unusable_values_end_the_start_with_an_error(self):
        cases = [
            (["--allowed-origin", "portal.example.com"], {},
             "Error: not an origin (scheme://host[:port]): portal.example.com"),
            ([], {"OLVE_ALLOWED_ORIGINS": "https://a.example,ftp://b.example"},
             "Error: not an origin (scheme://host[:port]): ftp://b.example"),
            (["--frame-ancestors", "'self'; script-src *"], {},
             "Error: unusable frame-ancestors sources: 'self'; script-src *"),
        ]
        for args, env, error in cases:
            with self.subTest(args=args, env=env):
                status, _, stderr = run_to_exit(args, env=env)
                self.assertEqual(status, 1)
                self.assertIn(error, stderr)

    def test_an_option_without_its_value_is_a_usage_error(self):
        for option, shown in [("--allowed-origin", "--allowed-origin <ORIGIN>"),
                              ("--frame-ancestors", "--frame-ancestors <SOURCES>")]:
            with self.subTest(option):
                status, _, stderr = run_to_exit([option], env={"NO_COLOR": "1"})
                self.assertEqual(status, 2)
                self.assertIn(f"error: a value is required for '{shown}' but none was supplied", stderr)

    def test_environment_settings(self):
        env = {"OLVE_ALLOWED_ORIGINS": f"{PORTAL} https://b.example",
               "OLVE_FRAME_ANCESTORS": "https://host.example"}
        with Server(env=env) as server, BackendStub(server.sock_dir):
            for origin in (PORTAL, "https://b.example"):
                resp = server.request("POST", "/rpc", [("Origin", origin)], RPC_BODY)
                self.assertEqual(resp.status, 200, origin)
            resp = server.request("GET", "/admin")
            self.assertTrue(resp.header("content-security-policy").endswith("frame-ancestors https://host.example"))


if __name__ == "__main__":
    unittest.main()
