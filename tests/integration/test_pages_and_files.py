"""Compiled-in static files, the page routes and single-page-application mode."""

import hashlib
import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import Server, REPO_ROOT, build_request

# Every compiled-in file with its size and served content type. Our own files
# are checked against the repository's copies, the libraries by their
# published sizes.
LIBRARY_FILES = [
    ("css/bootstrap-icons.min.css", 87008, "text/css"),
    ("css/bootstrap.min.css", 232803, "text/css"),
    ("css/fonts/bootstrap-icons.woff", 180288, "application/font-woff"),
    ("css/fonts/bootstrap-icons.woff2", 134044, "font/woff2"),
    ("css/github-dark.min.css", 1315, "text/css"),
    ("css/github.min.css", 1309, "text/css"),
    ("css/unpoly.min.css", 3344, "text/css"),
    ("js/bootstrap.bundle.min.js", 80721, "text/javascript"),
    ("js/highlight.min.js", 127496, "text/javascript"),
    ("js/marked.min.js", 39589, "text/javascript"),
    ("js/mermaid.min.js", 2963890, "text/javascript"),
    ("js/purify.min.js", 23409, "text/javascript"),
    ("js/unpoly.min.js", 174718, "text/javascript"),
    ("js/vendor/livekit-client.min.js", 517900, "text/javascript"),
]
OWN_FILES = [
    ("css/chat.css", "text/css"),
    ("css/dashboard.css", "text/css"),
    ("css/markdown.css", "text/css"),
    ("favicon.svg", "image/svg+xml"),
    ("js/connection-status.js", "text/javascript"),
    ("js/vendor/.gitignore", "application/octet-stream"),
]


class StaticFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get(self, target, method="GET", headers=()):
        return self.server.request(method, target, headers)

    def test_every_file_with_its_size_and_type(self):
        for path, size, ctype in LIBRARY_FILES:
            with self.subTest(path=path):
                r = self.get("/static/" + path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("content-type"), ctype)
                self.assertEqual(len(r.body), size)
                self.assertEqual(r.header("content-length"), str(size))
        for path, ctype in OWN_FILES:
            with self.subTest(path=path):
                r = self.get("/static/" + path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("content-type"), ctype)
                self.assertEqual(r.body, (REPO_ROOT / "static" / path).read_bytes())
        r = self.get("/static/js/vendor/cordyl-editor.min.js")
        self.assertEqual((r.status, r.header("content-type")), (200, "text/javascript"))
        self.assertIn(b"CordylEditor", r.body)
        self.assertEqual(self.get("/static/js/vendor/.gitignore").body, b"*.map\n")

    def test_large_and_small_files_pipelined_on_one_connection(self):
        # Large files leave by another path than small ones; answers must keep
        # their order and bytes on a kept-alive connection, also when the
        # client reads slowly.
        npm = REPO_ROOT / "node_modules"
        mermaid = (npm / "mermaid/dist/mermaid.min.js").read_bytes()
        bootstrap = (npm / "bootstrap/dist/css/bootstrap.min.css").read_bytes()
        favicon = (REPO_ROOT / "static/favicon.svg").read_bytes()
        requests = [
            ("GET", "/static/js/mermaid.min.js", mermaid),
            ("GET", "/static/favicon.svg", favicon),
            ("HEAD", "/static/js/mermaid.min.js", b""),
            ("GET", "/static/css/bootstrap.min.css", bootstrap),
            ("GET", "/static/js/mermaid.min.js", mermaid),
        ]
        with self.server.connect(timeout=30) as conn:
            conn.send(b"".join(build_request(m, p) for m, p, _ in requests))
            time.sleep(0.3)  # the server fills the socket and waits for room
            for method, path, body in requests:
                with self.subTest(method=method, path=path):
                    r = conn.read_response(head=(method == "HEAD"))
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("content-length"), str(len(mermaid) if method == "HEAD" else len(body)))
                    self.assertTrue(r.body == body, f"{path}: {len(r.body)} bytes differ from the published file")
            self.assertEqual(conn.buf, b"")

    def test_lookup_rules(self):
        cases = [
            ("/static/css%2Fchat.css", 200),
            ("/static/css%5Cchat.css", 200),
            ("/static/css\\chat.css", 200),
            ("/static/CSS/chat.css", 404),
            ("/static/css/CHAT.CSS", 404),
            ("/static//css/chat.css", 404),
            ("/static/./css/chat.css", 404),
            ("/static/css/../css/chat.css", 404),
            ("/static/js/huddle.js", 404),
            ("/static/", 404),
            ("/static/%FF", 400),
        ]
        for target, status in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, status)
                if status == 404 and target != "/static/":
                    self.assertEqual(r.body, b"")
                    self.assertIsNone(r.header("content-type"))
        self.assertEqual(self.get("/static/%FF").text, "Invalid URL: Invalid UTF-8 in `path`")

    def test_head_and_no_caching_headers(self):
        get = self.get("/static/favicon.svg")
        head = self.get("/static/favicon.svg", method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        self.assertEqual(head.header("content-length"), str(len(get.body)))
        self.assertEqual(head.header("content-type"), "image/svg+xml")
        for name in ("cache-control", "etag", "last-modified"):
            self.assertIsNone(get.header(name))
        ranged = self.get("/static/favicon.svg", headers=[("Range", "bytes=0-3")])
        self.assertEqual((ranged.status, ranged.body), (200, get.body))

    def test_pages_carry_base_path_and_rpc_path(self):
        cases = [
            (None, "", "/rpc", "/static/"),
            ("/apps/team/ui/", "/apps/team/ui", "/apps/team/rpc/rpc", "/apps/team/ui/static/"),
            ("/x&y", "/x&#38;y", "/x&#38;y/rpc/rpc", "/x&#38;y/static/"),
            ("/build", "/build", "/build/rpc/rpc", "/build/static/"),
            ("/a\"<b>'", "/a&#34;&#60;b&#62;&#39;", "/a&#34;&#60;b&#62;&#39;/rpc/rpc", "/a&#34;&#60;b&#62;&#39;/static/"),
        ]
        for page in ("/", "/editor", "/admin", "/admin/"):
            for prefix, base, rpc, static in cases:
                with self.subTest(page=page, prefix=prefix):
                    headers = [("X-Forwarded-Prefix", prefix)] if prefix else []
                    r = self.get(page, headers=headers)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("content-type"), "text/html; charset=utf-8")
                    html = r.text
                    self.assertIn(f'<meta name="base-path" content="{base}">', html)
                    self.assertIn(f'<meta name="rpc-path" content="{rpc}">', html)
                    self.assertIn(f'"{static}', html)
                    # every static reference carries the prefix
                    self.assertEqual(html.count('="/static/') if base else 0, 0)
        self.assertEqual(self.get("/admin").body, self.get("/admin/").body)
        head = self.get("/editor", method="HEAD")
        self.assertEqual((head.status, head.body), (200, b""))
        self.assertEqual(head.header("content-length"), str(len(self.get("/editor").body)))
        self.assertEqual(self.get("/editor/").text, "no route matched")

    def test_assets_without_dist(self):
        r = self.get("/assets/app.js")
        self.assertEqual((r.status, r.text), (404, "no dist configured"))



class StaticRevalidationTest(unittest.TestCase):
    """Opt-in validators on /static/: a strong ETag from the file's digest,
    Cache-Control: no-cache, and 304 for a matching If-None-Match."""

    def test_flag_and_environment_variable(self):
        path = "css/markdown.css"
        data = (REPO_ROOT / "static" / path).read_bytes()
        etag = '"%s"' % hashlib.sha256(data).hexdigest()
        other = '"%s"' % hashlib.sha256(b"other").hexdigest()
        cases = [
            ([], None, 200),
            ([("If-None-Match", etag)], None, 304),
            ([("If-None-Match", "W/" + etag)], None, 304),
            ([("If-None-Match", other + ", " + etag)], None, 304),
            ([("If-None-Match", "*")], None, 304),
            ([("If-None-Match", other)], None, 200),
            ([("If-None-Match", etag[:-2] + '"')], None, 200),
            ([("If-None-Match", etag)], "HEAD", 304),
        ]
        for args, env in ((["--static-revalidate"], None), ([], {"OLVE_STATIC_REVALIDATE": "1"})):
            with Server(args=args, env=env) as server:
                for headers, method, status in cases:
                    with self.subTest(args=args, env=env, headers=headers, method=method):
                        r = server.request(method or "GET", "/static/" + path, headers)
                        self.assertEqual(r.status, status, r)
                        self.assertEqual(r.header_all("etag"), [etag])
                        self.assertEqual(r.header_all("cache-control"), ["no-cache"])
                        if status == 304 or method == "HEAD":
                            self.assertEqual(r.body, b"")
                        else:
                            self.assertEqual(r.body, data)
                            self.assertEqual(r.header("content-type"), "text/css")
                missing = server.request("GET", "/static/nothing.css", [("If-None-Match", "*")])
                self.assertEqual((missing.status, missing.header("etag")), (404, None))

    def test_off_unless_asked(self):
        for value in ("0", "", "no"):
            with self.subTest(value=value), Server(env={"OLVE_STATIC_REVALIDATE": value}) as server:
                r = server.request("GET", "/static/favicon.svg", [("If-None-Match", "*")])
                self.assertEqual(r.status, 200)
                for name in ("cache-control", "etag", "last-modified"):
                    self.assertIsNone(r.header(name))

class DistModeTest(unittest.TestCase):
    def setUp(self):
        self.dist = Path(tempfile.mkdtemp(prefix="olve-dist-"))
        (self.dist / "assets" / "a").mkdir(parents=True)
        (self.dist / "index.html").write_text("<!doctype html><title>app</title>")
        (self.dist / "assets" / "app_bg.wasm").write_bytes(b"\0asm\1\0\0\0")
        (self.dist / "assets" / "main.JS").write_text("console.log(1)")
        (self.dist / "assets" / "a" / "..b").mkdir()
        (self.dist / "assets" / "a" / "..b" / "c.js").write_text("c")
        (self.dist / "assets" / "noext").write_bytes(b"x")
        self.addCleanup(shutil.rmtree, self.dist, True)

    def test_index_for_pages_and_unknown_paths(self):
        with Server(args=["--dist", str(self.dist)]) as s:
            index = (self.dist / "index.html").read_bytes()
            for method, target in [("GET", "/"), ("GET", "/editor"), ("GET", "/admin"), ("GET", "/editor/"),
                                   ("GET", "/some/client/route"), ("POST", "/anything"), ("DELETE", "/x")]:
                with self.subTest(method=method, target=target):
                    r = s.request(method, target)
                    self.assertEqual((r.status, r.body), (200, index))
                    self.assertEqual(r.header("content-type"), "text/html; charset=utf-8")
            # the folder is read per request: a new index shows at once
            (self.dist / "index.html").write_text("v2")
            self.assertEqual(s.request("GET", "/").body, b"v2")
            # the compiled-in files and other routes stay
            self.assertEqual(s.request("GET", "/static/favicon.svg").status, 200)
            self.assertEqual(s.request("GET", "/health").status, 200)

    def test_assets(self):
        cases = [
            ("/assets/app_bg.wasm", 200, "application/wasm", b"\0asm\1\0\0\0"),
            ("/assets/main.JS", 200, "text/javascript", b"console.log(1)"),
            ("/assets/noext", 200, "application/octet-stream", b"x"),
            ("/assets/a/..b/c.js", 200, "text/javascript", b"c"),
            ("/assets/missing.js", 404, "text/plain; charset=utf-8", b"not found"),
            ("/assets/a", 404, "text/plain; charset=utf-8", b"not found"),
            ("/assets/../index.html", 400, "text/plain; charset=utf-8", b"invalid path"),
            ("/assets/%2E%2E/index.html", 400, "text/plain; charset=utf-8", b"invalid path"),
            ("/assets/a/%2e%2e/%2e%2e/index.html", 400, "text/plain; charset=utf-8", b"invalid path"),
            ("/assets/%2Fetc/passwd", 400, "text/plain; charset=utf-8", b"invalid path"),
            ("/assets/..", 400, "text/plain; charset=utf-8", b"invalid path"),
        ]
        with Server(args=["--dist", str(self.dist)]) as s:
            for target, status, ctype, body in cases:
                with self.subTest(target=target):
                    r = s.request("GET", target)
                    self.assertEqual((r.status, r.header("content-type"), r.body), (status, ctype, body))

    def test_missing_dist_and_unreadable_index(self):
        missing = self.dist / "nope"
        with Server(args=["--dist", str(missing)]) as s:
            for target in ("/", "/admin", "/client/route"):
                r = s.request("GET", target)
                self.assertEqual((r.status, r.text), (404, "dist/index.html not found"))
            self.assertEqual(s.request("GET", "/assets/x.js").text, "not found")
            warn = f"WARN olve_assistance_ui::routes: dual-mode: failed to read {missing}/index.html: " \
                   "No such file or directory (os error 2)"
            # One line per page request; the last may still be on its way.
            deadline = time.monotonic() + 5
            while sum(warn in line for line in s.lines()) < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(sum(warn in line for line in s.lines()), 3)
        (self.dist / "index.html").write_bytes(b"\xff\xfe not utf-8")
        with Server(args=["--dist", str(self.dist)]) as s:
            r = s.request("GET", "/")
            self.assertEqual((r.status, r.text), (404, "dist/index.html not found"))
            s.wait_for_log(r".*dual-mode: failed to read .*index\.html: stream did not contain valid UTF-8", timeout=5)


if __name__ == "__main__":
    unittest.main()
