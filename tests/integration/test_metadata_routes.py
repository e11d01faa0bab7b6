"""Health and discovery documents, the 405 answer and the fallback 404,
with the headers every answer carries."""

import datetime
import email.utils
import json
import re
import unittest

from harness import Server, build_request, require_binary

HEALTH_BODY = b'{"active_ws_connections":0,"service":"olve_assistance","status":"ok","version":"0.5.0"}'

DISCOVERY_PATHS = ("/manifest", "/.well-known/olveservice.json")
METADATA_PATHS = ("/health",) + DISCOVERY_PATHS

TEXT_PLAIN = "text/plain; charset=utf-8"
NOT_FOUND_BODY = b"no route matched"

DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


def discovery_body(base_path):
    return ('{"base_path":' + json.dumps(base_path) +
            ',"description":"Web-based administration interface for Olve Assistance"'
            ',"name":"olve_assistance","protocol":"ui","socket":"ui"'
            ',"title":"Olve Assistance Admin Dashboard","version":"0.5.0"}').encode()


class RouteTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def request(self, method, target, headers=(), body=b""):
        return self.server.request(method, target, headers, body)

    def assert_common_headers(self, resp, body_len):
        for name, _ in resp.raw_headers:
            self.assertEqual(name, name.lower(), f"header name {name!r} is not lower case")
        self.assertEqual(resp.header_all("content-length"), [str(body_len)], resp)
        date = resp.header("date")
        self.assertIsNotNone(date, resp)
        self.assertRegex(date, DATE_RE)
        sent = email.utils.parsedate_to_datetime(date)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - sent).total_seconds()), 5, date)
        for name in ("cache-control", "expires", "etag", "last-modified"):
            self.assertIsNone(resp.header(name), f"no caching header expected: {resp}")


class MetadataDocumentsTest(RouteTestBase):
    def test_health_document(self):
        resp = self.request("GET", "/health")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("content-type"), "application/json")
        self.assertEqual(resp.body, HEALTH_BODY)
        self.assert_common_headers(resp, len(HEALTH_BODY))

    def test_discovery_document_on_both_paths(self):
        for path in DISCOVERY_PATHS:
            with self.subTest(path=path):
                resp = self.request("GET", path)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.header("content-type"), "application/json")
                self.assertEqual(resp.body, discovery_body(""))
                self.assert_common_headers(resp, len(resp.body))

    def test_query_string_does_not_change_the_route(self):
        for target, body in (("/health?x=1", HEALTH_BODY),
                             ("/manifest?base_path=/evil", discovery_body("")),
                             ("/.well-known/olveservice.json?", discovery_body(""))):
            with self.subTest(target=target):
                resp = self.request("GET", target)
                self.assertEqual((resp.status, resp.body), (200, body))

    def test_head_has_get_headers_without_body(self):
        for path in METADATA_PATHS:
            with self.subTest(path=path):
                get = self.request("GET", path)
                # HEAD then GET pipelined: the GET must parse right after the HEAD head.
                data = build_request("HEAD", path) + build_request("GET", path)
                with self.server.connect() as conn:
                    conn.send(data)
                    head = conn.read_response(head=True)
                    after = conn.read_response()
                    self.assertEqual(conn.buf, b"", "HEAD answer carried bytes after its head")
                self.assertEqual(head.status, 200)
                self.assertEqual(head.header("content-length"), str(len(get.body)))
                self.assertEqual(head.header("content-type"), "application/json")
                self.assertIsNotNone(head.header("date"))
                self.assertEqual((after.status, after.body), (200, get.body))

    def test_forwarded_prefix_in_discovery(self):
        cases = [
            ("missing", None, ""),
            ("trailing slash removed", [("x-forwarded-prefix", "/ui/chat/")], "/ui/chat"),
            ("all trailing slashes removed", [("x-forwarded-prefix", "/ui/chat///")], "/ui/chat"),
            ("double slash tail", [("x-forwarded-prefix", "/ui//")], "/ui"),
            ("lone slash", [("x-forwarded-prefix", "/")], ""),
            ("only slashes", [("x-forwarded-prefix", "///")], ""),
            ("no leading slash", [("x-forwarded-prefix", "ui/chat")], ""),
            ("leading double slash: another host, dropped", [("x-forwarded-prefix", "//ui")], ""),
            ("plain", [("x-forwarded-prefix", "/svc/ui")], "/svc/ui"),
            ("empty value", [("x-forwarded-prefix", "")], ""),
            ("surrounding whitespace", [("x-forwarded-prefix", "  /ui/x  ")], "/ui/x"),
            ("tilde is visible ascii", [("x-forwarded-prefix", "/~me")], "/~me"),
            ("inner space and tab", [("x-forwarded-prefix", "/a b\tc")], "/a b\tc"),
            ("byte above 0x7e", [("x-forwarded-prefix", b"/ui/caf\xc3\xa9")], ""),
            ("single high byte", [("x-forwarded-prefix", b"/ui\x80")], ""),
            ("quote escaped", [("x-forwarded-prefix", '/a"b')], '/a"b'),
            ("backslash escaped", [("x-forwarded-prefix", "/a\\b/")], "/a\\b"),
            ("repeated header: first wins", [("x-forwarded-prefix", "/first"),
                                             ("x-forwarded-prefix", "/second")], "/first"),
            ("repeated header: unusable first", [("x-forwarded-prefix", b"/\xff"),
                                                 ("x-forwarded-prefix", "/second")], ""),
            ("mixed-case name", [("X-Forwarded-Prefix", "/Mixed/Case/")], "/Mixed/Case"),
            ("upper-case name", [("X-FORWARDED-PREFIX", "/UP")], "/UP"),
            ("other header ignored", [("x-forwarded-path", "/nope")], ""),
        ]
        for path in DISCOVERY_PATHS:
            for name, headers, expected in cases:
                with self.subTest(name, path=path):
                    resp = self.request("GET", path, headers or ())
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(json.loads(resp.body)["base_path"], expected)
                    if "\t" not in expected:  # a tab may be written as \t or \u0009
                        self.assertEqual(resp.body, discovery_body(expected))
                    self.assertEqual(resp.header("content-length"), str(len(resp.body)))

    def test_identity_headers_do_not_matter(self):
        headers = [("x-olve-user", "someone"), ("x-olve-claims", "c"), ("x-olve-context", "ctx"),
                   ("x-proxy-auth-method", "m")]
        self.assertEqual(self.request("GET", "/health", headers).body, HEALTH_BODY)
        self.assertEqual(self.request("GET", "/manifest", headers).body, discovery_body(""))


class MethodNotAllowedTest(RouteTestBase):
    METHODS = ("POST", "PUT", "DELETE", "PATCH", "OPTIONS")

    def test_other_methods_get_405(self):
        for path in METADATA_PATHS:
            for method in self.METHODS:
                with self.subTest(method=method, path=path):
                    resp = self.request(method, path)
                    self.assertEqual(resp.status, 405)
                    self.assertEqual(resp.header_all("allow"), ["GET,HEAD"])
                    self.assertEqual(resp.body, b"")
                    self.assert_common_headers(resp, 0)

    def test_405_with_body_and_prefix(self):
        resp = self.request("POST", "/manifest", [("x-forwarded-prefix", "/ui"),
                                                  ("content-type", "application/json")],
                            b'{"jsonrpc":"2.0"}')
        self.assertEqual((resp.status, resp.body), (405, b""))
        self.assertEqual(resp.header("allow"), "GET,HEAD")

    def test_405_with_query(self):
        resp = self.request("DELETE", "/health?force=1")
        self.assertEqual((resp.status, resp.header("allow")), (405, "GET,HEAD"))


class FallbackTest(RouteTestBase):
    PATHS = ("/nope", "/health/", "/HEALTH", "/Health", "/healthz", "/health/x", "/editor/",
             "/manifest/", "/MANIFEST", "/.well-known/", "/.well-known/olveservice.json/",
             "/.well-known/olveservice", "/well-known/olveservice.json", "/nope/deeper/path",
             "/nope?x=1", "/health.json")
    METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS")

    def test_unmatched_paths_answer_404_for_every_method(self):
        for path in self.PATHS:
            for method in self.METHODS:
                with self.subTest(method=method, path=path):
                    resp = self.request(method, path)
                    self.assertEqual(resp.status, 404)
                    self.assertEqual(resp.body, NOT_FOUND_BODY)
                    self.assertEqual(resp.header("content-type"), TEXT_PLAIN)
                    self.assertIsNone(resp.header("allow"))
                    self.assert_common_headers(resp, len(NOT_FOUND_BODY))

    def test_head_of_unmatched_path(self):
        data = build_request("HEAD", "/nope") + build_request("GET", "/health")
        with self.server.connect() as conn:
            conn.send(data)
            responses = [conn.read_response(head=True), conn.read_response()]
            rest = conn.buf
        self.assertEqual([r.status for r in responses], [404, 200], responses)
        self.assertEqual(responses[0].header("content-length"), str(len(NOT_FOUND_BODY)))
        self.assertEqual(responses[0].header("content-type"), TEXT_PLAIN)
        self.assertEqual(responses[1].body, HEALTH_BODY)
        self.assertEqual(rest, b"")

    def test_404_ignores_forwarded_prefix(self):
        resp = self.request("GET", "/nope", [("x-forwarded-prefix", "/ui/chat")])
        self.assertEqual((resp.status, resp.body), (404, NOT_FOUND_BODY))


if __name__ == "__main__":
    unittest.main()
