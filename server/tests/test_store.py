"""The store on disk, start-up, --seed and the command line."""

import os
import sqlite3
import subprocess
import tempfile
import time
import unittest

from backend import Backend, BackendTest, World, binary_path, require_binary


class StoreTest(BackendTest):
    def test_settings_schema_and_persistence(self):
        w = self.w
        w.send("bob", w.general, "kept")
        self.b.stop()
        with sqlite3.connect(self.b.db) as db:
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            version = db.execute("PRAGMA user_version").fetchone()[0]
            self.assertGreaterEqual(version, 1)
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            self.assertTrue({"users", "workspaces", "channels", "channel_members", "messages", "reactions",
                             "mentions", "attachments", "canvases", "documents", "user_groups",
                             "group_members", "group_rights"} <= tables)
        self.b.start()
        self.assertEqual([m["content"] for m in self.b.rpc("message.list", {"channel_id": w.general}, user="bob")],
                         ["kept"])
        self.b.stop()
        with sqlite3.connect(self.b.db) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], version)

    def test_foreign_keys_are_enforced(self):
        w = self.w
        self.b.rpc("channel.delete", {"id": w.general}, user="alice")
        self.b.stop()
        with sqlite3.connect(self.b.db) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM channel_members").fetchone()[0], 0)
            self.assertEqual(db.execute("PRAGMA foreign_key_check").fetchall(), [])

    def test_a_newer_schema_is_refused(self):
        self.b.stop()
        with sqlite3.connect(self.b.db) as db:
            db.execute("PRAGMA user_version = 99")
        result = subprocess.run(self.b.command(), env=self.b.env(), capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Error: database schema version 99 is newer than this server supports", result.stderr)

    def test_a_stale_socket_file_is_replaced(self):
        self.b.stop()
        for path in (self.b.rpc_sock, self.b.events_sock):
            os.unlink(path)
            with open(path, "w") as f:
                f.write("stale")
        self.b.proc = None
        log_before = self.b.log_text()
        # start() removes stale files itself; bypass that to see the server do it.
        self.b.log = open(self.b.log_path, "ab")
        self.b.proc = subprocess.Popen(self.b.command(), env=self.b.env(), stdout=self.b.log,
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 5
        while "listening" not in self.b.log_text()[len(log_before):]:
            self.assertLess(time.monotonic(), deadline, self.b.log_text())
            time.sleep(0.01)
        self.assertIn("Removed stale socket: " + self.b.rpc_sock, self.b.log_text())
        self.assertTrue(self.b.rpc("system.ping")["pong"])
        self.assertEqual(oct(os.stat(self.b.rpc_sock).st_mode & 0o777), "0o660")


class SeedTest(unittest.TestCase):
    def setUp(self):
        self.b = Backend(args=["--seed"])
        self.addCleanup(self.b.cleanup)

    def test_seed_wipes_and_fills_the_store(self):
        self.b.start()
        self.addCleanup(self.b.stop)
        # Data added after seeding is gone after the next seeded start.
        self.b.rpc("workspace.create", {"name": "Scratch"}, user="bob")
        self.b.stop()
        self.b.start()
        users = self.b.rpc("user.list", user="alice")
        self.assertEqual([u["alias"] for u in users], ["alice", "bob", "carol", "dave"])
        workspaces = self.b.rpc("workspace.list", user="alice")
        self.assertEqual([w["name"] for w in workspaces], ["Olve Team"])
        channels = self.b.rpc("channel.list", {"workspace_id": workspaces[0]["id"], "member_of": users[1]["id"]},
                              user="bob")
        self.assertEqual([c["name"] for c in channels], ["general"])
        members = self.b.rpc("channel.member.list", {"channel_id": channels[0]["id"]}, user="bob")
        self.assertEqual(sorted(m["user_id"] for m in members), [u["id"] for u in users])
        messages = self.b.rpc("message.list", {"channel_id": channels[0]["id"]}, user="bob")
        self.assertGreaterEqual(len(messages), 3)
        self.assertTrue(any(m["reply_count"] for m in messages))
        self.assertEqual(len(self.b.rpc("mention.list", user="alice")), 1)
        # alice holds the admin right: she may create users, bob may not.
        self.b.rpc("user.create", {"name": "Erin", "alias": "erin"}, user="alice")
        self.assertEqual(self.b.error("user.create", {"name": "Fay", "alias": "fay"}, user="bob")[0], -32003)


class CommandLineTest(unittest.TestCase):
    def run_server(self, args, env_extra=None, timeout=10):
        require_binary()
        env = dict(os.environ, NO_COLOR="1")
        env.update(env_extra or {})
        return subprocess.run([str(binary_path())] + args, env=env, capture_output=True, text=True, timeout=timeout)

    def test_help_and_bad_options(self):
        result = self.run_server(["--help"])
        self.assertEqual(result.returncode, 0)
        for option in ("--db", "--seed", "--dev"):
            self.assertIn(option, result.stdout)
        self.assertNotEqual(self.run_server(["--bogus"]).returncode, 0)

    def test_default_database_location(self):
        cases = [
            ({"XDG_DATA_HOME": "{tmp}/xdg"}, "{tmp}/xdg/olve_assistance/olve_assistance.db"),
            ({"XDG_DATA_HOME": "", "HOME": "{tmp}/home"}, "{tmp}/home/.local/share/olve_assistance/olve_assistance.db"),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
                    values = {k: v.format(tmp=tmp) for k, v in env.items()}
                    b = Backend(sock_dir=tmp)
                    original = b.env
                    b.env = lambda: dict(original(), **values)
                    b.command = lambda: [str(b.binary)]
                    b.start()
                    try:
                        self.assertTrue(os.path.isfile(expected.format(tmp=tmp)), b.log_text())
                    finally:
                        b.stop()

    def test_unusable_database_path(self):
        with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
            blocker = os.path.join(tmp, "file")
            open(blocker, "w").close()
            result = self.run_server(["--db", os.path.join(blocker, "db.sqlite")], {"OLVE_SOCKET_DIR": tmp})
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
