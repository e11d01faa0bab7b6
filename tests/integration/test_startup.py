"""Start-up: log lines and their format, authentication mode, log filter,
colours, and where the UI socket is put."""

import datetime
import os
import shutil
import socket
import stat
import unittest

from harness import (DEV_MODE_MESSAGE, RPC_ROUTE_MESSAGE, STARTING_MESSAGE, Server,
                     parse_log_line, require_binary, run_to_exit, short_tmpdir,
                     strip_ansi)


def own_lines(lines, target="olve_assistance_ui"):
    """(level, message) of the lines logged by `target`, in order."""
    out = []
    for line in lines:
        parsed = parse_log_line(line)
        if parsed and parsed[2] == target:
            out.append((parsed[1], parsed[3]))
    return out


def wait_started(srv):
    m = srv.wait_for_log(r"olve_assistance_ui: " + RPC_ROUTE_MESSAGE.replace(".", r"\.") + "$")
    assert m is not None, f"start-up lines missing: {srv.lines()}"


class StartupLogTest(unittest.TestCase):
    def setUp(self):
        require_binary()

    def test_default_start_up_lines_in_order(self):
        with Server() as srv:
            wait_started(srv)
            lines = own_lines(srv.lines())
            sock = srv.sock_path
        self.assertEqual(len(lines), 4, lines)
        level, message = lines[0]
        self.assertEqual(level, "INFO")
        self.assertTrue(message.startswith("UI mode: "), message)
        self.assertTrue(message.endswith("(no --dist set)"), message)
        self.assertEqual(lines[1:], [
            ("INFO", STARTING_MESSAGE),
            ("INFO", "  UI socket: " + sock),
            ("INFO", RPC_ROUTE_MESSAGE),
        ])

    def test_every_line_has_the_log_format(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        with Server() as srv:
            wait_started(srv)
            srv.request("GET", "/health")
            srv.request("GET", "/nope")
            raw = srv.raw_lines()
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertTrue(raw)
        for line in raw:
            text = line.decode("utf-8")
            with self.subTest(line=text):
                self.assertNotIn("\x1b", text, "no colour codes without a terminal")
                parsed = parse_log_line(text)
                self.assertIsNotNone(parsed, "line does not follow the log format")
                ts = datetime.datetime.strptime(parsed[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                    tzinfo=datetime.timezone.utc)
                slack = datetime.timedelta(seconds=2)
                self.assertTrue(before - slack <= ts <= after + slack,
                                f"timestamp {ts} is not the current UTC time")
        # The level sits right-aligned in five characters: two spaces after Z for INFO.
        self.assertRegex(raw[0].decode(), r"^\S+Z  INFO olve_assistance_ui: ")

    def test_authentication_mode(self):
        cases = [
            ("dev", True),
            ("Dev", False),
            ("DEV", False),
            (" dev", False),
            ("dev ", False),
            ("development", False),
            ("", False),
            (None, False),
        ]
        for value, dev in cases:
            with self.subTest(CORDYL_AUTH_MODE=value):
                with Server(env={"CORDYL_AUTH_MODE": value}) as srv:
                    wait_started(srv)
                    lines = own_lines(srv.lines())
                warn = [l for l in lines if l == ("WARN", DEV_MODE_MESSAGE)]
                if dev:
                    self.assertEqual(lines[0], ("WARN", DEV_MODE_MESSAGE), lines)
                    self.assertEqual(len(warn), 1, lines)
                    self.assertTrue(lines[1][1].startswith("UI mode: "), lines)
                else:
                    self.assertEqual(warn, [], lines)
                    self.assertEqual(len(lines), 4, lines)

    def test_dev_mode_line_comes_before_dist_line(self):
        with Server(args=["--dist", "/srv/app"], env={"CORDYL_AUTH_MODE": "dev"}) as srv:
            wait_started(srv)
            lines = own_lines(srv.lines())
        self.assertEqual(lines[:2], [("WARN", DEV_MODE_MESSAGE),
                                     ("INFO", "UI mode: WASM dist at /srv/app")])
        self.assertEqual(lines[2], ("INFO", STARTING_MESSAGE))


class LogFilterTest(unittest.TestCase):
    def setUp(self):
        require_binary()

    def test_filter_values_that_keep_info(self):
        for value in ("garbage!!=", "info", "debug", None):
            with self.subTest(OLVE_LOG=value):
                with Server(env={"OLVE_LOG": value}) as srv:
                    wait_started(srv)
                    self.assertEqual(srv.request("GET", "/health").status, 200)
                    lines = own_lines(srv.lines())
                    self.assertIn(("INFO", STARTING_MESSAGE), lines)
                    self.assertTrue(srv.alive())
                    if value in ("garbage!!=", "info", None):
                        levels = {parse_log_line(l)[1] for l in srv.lines() if parse_log_line(l)}
                        self.assertFalse(levels & {"DEBUG", "TRACE"},
                                         f"the default filter is info: {srv.lines()}")

    def test_filter_that_hides_info(self):
        for value in ("warn", "error", "olve_assistance_ui=warn"):
            with self.subTest(OLVE_LOG=value):
                with Server(env={"OLVE_LOG": value, "CORDYL_AUTH_MODE": "dev"}) as srv:
                    srv.request("GET", "/health")
                    srv.request("GET", "/nope")
                lines = srv.lines()  # complete once the server is gone
                levels = [parse_log_line(l)[1] for l in lines if parse_log_line(l)]
                self.assertNotIn("INFO", levels, lines)
                if value == "error":
                    self.assertNotIn("WARN", levels, lines)
                else:
                    self.assertIn(("WARN", DEV_MODE_MESSAGE), own_lines(lines), lines)


class ColourTest(unittest.TestCase):
    """Log colours on a terminal, switched off by a non-empty NO_COLOR."""

    def test_no_color_on_a_terminal(self):
        require_binary()
        for value, coloured in (("1", False), ("yes", False), (None, True), ("", True)):
            with self.subTest(NO_COLOR=value):
                with Server(env={"NO_COLOR": value}, tty=True) as srv:
                    wait_started(srv)
                    lines = srv.lines()
                joined = "\n".join(lines)
                self.assertEqual("\x1b[" in joined, coloured, lines)
                for line in lines:
                    self.assertIsNotNone(parse_log_line(strip_ansi(line)), line)
                messages = own_lines([strip_ansi(l) for l in lines])
                self.assertIn(("INFO", STARTING_MESSAGE), messages)


class SocketPlacementTest(unittest.TestCase):
    def setUp(self):
        require_binary()
        self.dir = short_tmpdir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_socket_is_0660_and_a_socket(self):
        with Server() as srv:
            st = os.stat(srv.sock_path)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)

    def test_missing_directories_are_created(self):
        base = os.path.join(self.dir, "a", "b")
        with Server(sock_dir=base) as srv:
            self.assertTrue(os.path.isdir(os.path.join(base, "olve_assistance")))
            self.assertEqual(srv.request("GET", "/health").status, 200)

    def test_home_is_used_without_socket_dir(self):
        for home in (self.dir, self.dir + "/"):
            with self.subTest(HOME=home):
                expected = os.path.join(self.dir, "olve/var/sockets/olve_assistance/ui.sock")
                with Server(sock_dir=self.dir, sock_path=expected,
                            env={"OLVE_SOCKET_DIR": None, "HOME": home}) as srv:
                    wait_started(srv)
                    self.assertEqual(srv.request("GET", "/health").status, 200)
                    self.assertIn(("INFO", "  UI socket: " + expected), own_lines(srv.lines()))

    def test_empty_socket_dir_gives_a_relative_path(self):
        with Server(sock_dir=self.dir, env={"OLVE_SOCKET_DIR": ""}, cwd=self.dir,
                    sock_path="olve_assistance/ui.sock") as srv:
            wait_started(srv)
            self.assertIn(("INFO", "  UI socket: olve_assistance/ui.sock"), own_lines(srv.lines()))
            self.assertTrue(os.path.exists(os.path.join(self.dir, "olve_assistance", "ui.sock")))

    def test_stale_file_is_removed(self):
        folder = os.path.join(self.dir, "olve_assistance")
        os.makedirs(folder)
        path = os.path.join(folder, "ui.sock")
        with open(path, "w") as f:
            f.write("left over")
        with Server(sock_dir=self.dir) as srv:
            wait_started(srv)
            lines = own_lines(srv.lines())
            self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode))
            self.assertEqual(srv.request("GET", "/health").status, 200)
        self.assertEqual(lines[1], ("INFO", "Removed stale socket: " + path), lines)
        self.assertEqual(lines[2], ("INFO", STARTING_MESSAGE), lines)

    def test_socket_of_a_killed_run_is_removed_by_the_next(self):
        with Server(sock_dir=self.dir) as first:
            wait_started(first)
            path = first.sock_path
            self.assertNotIn("Removed stale socket", "\n".join(first.lines()))
        self.assertTrue(os.path.exists(path), "the socket file stays behind after a kill")
        with Server(sock_dir=self.dir) as second:
            wait_started(second)
            self.assertIn(("INFO", "Removed stale socket: " + path), own_lines(second.lines()))
            self.assertEqual(second.request("GET", "/health").status, 200)

    def test_second_instance_takes_over_the_path(self):
        with Server(sock_dir=self.dir) as first:
            wait_started(first)
            with Server(sock_dir=self.dir) as second:
                wait_started(second)
                self.assertIn(("INFO", "Removed stale socket: " + second.sock_path),
                              own_lines(second.lines()))
                self.assertTrue(first.alive(), "the first instance keeps running")
                self.assertEqual(second.request("GET", "/health").status, 200)

    def test_longest_bindable_socket_path(self):
        # sun_path holds 108 bytes including the terminating NUL.
        suffix = "/olve_assistance/ui.sock"
        base = self.dir + "/"
        base += "d" * (107 - len(base) - len(suffix))
        self.assertEqual(len(base + suffix), 107)
        with Server(sock_dir=base) as srv:
            self.assertEqual(srv.request("GET", "/health").status, 200)


class WorkerThreadsTest(unittest.TestCase):
    """One worker thread per CPU the process may run on, beside the main thread."""

    def setUp(self):
        require_binary()

    def test_workers_follow_the_cpu_affinity(self):
        allowed = sorted(os.sched_getaffinity(0))
        # One CPU, two (the product's machine) and all allowed here, each once.
        for count in sorted({1, min(2, len(allowed)), len(allowed)}):
            cpus = allowed[:count]
            with self.subTest(cpus=cpus):
                with Server(cpus=cpus) as srv:
                    wait_started(srv)
                    self.assertEqual(srv.request("GET", "/health").status, 200)
                    threads = len(os.listdir(f"/proc/{srv.pid}/task"))
                self.assertEqual(threads, 1 + count)


class StartupFailureTest(unittest.TestCase):
    def setUp(self):
        require_binary()
        self.dir = short_tmpdir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def assert_failed(self, code, out, err):
        self.assertEqual(code, 1, f"stdout={out!r} stderr={err!r}")
        self.assertTrue(err.startswith("Error: "), err)
        self.assertTrue(err.endswith("\n"), err)
        self.assertNotIn(STARTING_MESSAGE, out)
        self.assertNotIn("UI socket:", out)

    def test_socket_dir_is_a_regular_file(self):
        path = os.path.join(self.dir, "file")
        with open(path, "w") as f:
            f.write("x")
        code, out, err = run_to_exit(env={"OLVE_SOCKET_DIR": path})
        self.assert_failed(code, out, err)
        self.assertRegex(err, r"^Error: \S.* \(os error (20|17)\)\n$")
        self.assertTrue(os.path.isfile(path))

    def test_socket_path_too_long(self):
        suffix = "/olve_assistance/ui.sock"
        for extra in (0, 40):
            base = self.dir + "/"
            base += "d" * (108 - len(base) - len(suffix) + extra)
            with self.subTest(length=len(base + suffix)):
                code, out, err = run_to_exit(env={"OLVE_SOCKET_DIR": base})
                self.assert_failed(code, out, err)
                self.assertEqual(err, "Error: path must be shorter than SUN_LEN\n")

    def test_dangling_symlink_at_socket_path(self):
        folder = os.path.join(self.dir, "olve_assistance")
        os.makedirs(folder)
        link = os.path.join(folder, "ui.sock")
        os.symlink(os.path.join(self.dir, "missing-target"), link)
        code, out, err = run_to_exit(env={"OLVE_SOCKET_DIR": self.dir})
        self.assert_failed(code, out, err)
        self.assertEqual(err, "Error: Address already in use (os error 98)\n")
        self.assertNotIn("Removed stale socket", out)
        self.assertTrue(os.path.islink(link), "a link that is not followed is not removed")


if __name__ == "__main__":
    unittest.main()
