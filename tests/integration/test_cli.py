"""Command line: help, usage errors and the accepted forms of --dist."""

import os
import shutil
import unittest

from harness import (Server, binary_path, require_binary, run_to_exit, short_tmpdir)

# The usage line names the invoked file (normally olve_assistance_ui).
USAGE = f"Usage: {binary_path().name} [OPTIONS]"


class HelpTest(unittest.TestCase):
    def setUp(self):
        self.binary = require_binary()
        self.dir = short_tmpdir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_help_goes_to_stdout_and_exits_zero(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                code, out, err = run_to_exit([flag], sock_dir=self.dir)
                self.assertEqual(code, 0, err)
                self.assertIn("Olve Assistance web admin dashboard", out)
                self.assertIn(USAGE, out)
                self.assertIn("--dist <PATH>", out)
                self.assertIn("-h", out)
                self.assertIn("--help", out)
                self.assertNotIn("\x1b", out, "no colour codes when stdout is not a terminal")
                self.assertEqual(err, "")
                # Nothing beyond argument parsing happened: no log, no socket folder.
                self.assertFalse(os.path.exists(os.path.join(self.dir, "olve_assistance")))

    def test_usage_line_names_the_invoked_file(self):
        link = os.path.join(self.dir, "myui")
        os.symlink(self.binary, link)
        code, out, err = run_to_exit(["--help"], sock_dir=self.dir, binary=link)
        self.assertEqual(code, 0, err)
        self.assertIn("Usage: myui [OPTIONS]", out)
        self.assertNotIn(USAGE, out)

        code, out, err = run_to_exit(["--nope"], sock_dir=self.dir, binary=link)
        self.assertEqual(code, 2)
        self.assertIn("Usage: myui [OPTIONS]", err)


class UsageErrorTest(unittest.TestCase):
    CASES = [
        ("unknown long option", ["--nope"]),
        ("unknown short option", ["-x"]),
        ("option names are case-sensitive", ["--DIST", "/x"]),
        ("positional argument", ["foo"]),
        ("positional after a valid option", ["--dist", "/x", "foo"]),
        ("--dist without a value", ["--dist"]),
        ("--dist with an empty value after =", ["--dist="]),
        ("--dist with an empty separate value", ["--dist", ""]),
        ("--dist given twice", ["--dist", "a", "--dist", "b"]),
        ("--dist given twice with =", ["--dist=a", "--dist=b"]),
        ("no version option", ["--version"]),
        ("--session-grace without a value", ["--session-grace"]),
        ("--session-grace not a number", ["--session-grace", "abc"]),
        ("--session-grace negative", ["--session-grace=-1"]),
        ("--session-grace fractional", ["--session-grace", "1.5"]),
        ("--session-grace beyond a day", ["--session-grace", "86401"]),
        ("--session-grace empty", ["--session-grace="]),
        ("--session-grace given twice", ["--session-grace", "1", "--session-grace", "2"]),
    ]

    def setUp(self):
        require_binary()
        self.dir = short_tmpdir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_errors_exit_two_with_usage_on_stderr(self):
        for name, args in self.CASES:
            with self.subTest(name, args=args):
                code, out, err = run_to_exit(args, sock_dir=self.dir)
                self.assertEqual(code, 2, f"stdout={out!r} stderr={err!r}")
                self.assertEqual(out, "", "nothing may be logged before the command line is accepted")
                self.assertTrue(err.startswith("error: "), err)
                self.assertIn(USAGE, err)
                self.assertNotIn("\x1b", err)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "olve_assistance")),
                                 "no socket folder may be created on a usage error")


class DistOptionTest(unittest.TestCase):
    CASES = [
        (["--dist=/x"], "/x"),
        (["--dist", "/x"], "/x"),
        (["--dist", "relative/build"], "relative/build"),
        (["--dist=/opt/a=b"], "/opt/a=b"),
        (["--dist", "/does/not/exist/anywhere"], "/does/not/exist/anywhere"),
    ]

    def test_accepted_forms_start_the_server_and_log_the_path(self):
        require_binary()
        for args, shown in self.CASES:
            with self.subTest(args=args):
                with Server(args=args) as srv:
                    self.assertIsNotNone(
                        srv.wait_for_log(r" INFO olve_assistance_ui: UI mode: WASM dist at (.*)$"),
                        srv.lines())
                    modes = [l for l in srv.lines() if "UI mode: " in l]
                    self.assertEqual(len(modes), 1, modes)
                    self.assertTrue(modes[0].endswith(" INFO olve_assistance_ui: UI mode: WASM dist at " + shown),
                                    modes[0])
                    self.assertEqual(srv.request("GET", "/health").status, 200)


if __name__ == "__main__":
    unittest.main()
