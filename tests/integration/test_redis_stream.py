"""Events through a Redis stream: a real redis-server on a Unix socket in a
temporary directory (append-only file on), the real UI server reading it with
--redis, and for the end-to-end case the real backend appending to it.

The UI's position in the stream is tested by preparing the stream while the
UI cannot reach Redis: Redis is started on a side socket, the entries are
written, and only then is the socket renamed to the path the UI connects to.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import REPO_ROOT, Server, short_tmpdir
from ws_client import WsClient

sys.path.insert(0, str(REPO_ROOT / "server" / "tests"))
import backend as backend_mod  # noqa: E402

REDIS_SERVER = shutil.which("redis-server")
REDIS_CLI = shutil.which("redis-cli")
STREAM = "olve:events"


class Redis:
    """redis-server on a Unix socket in `dir`, AOF on, no TCP port."""

    def __init__(self, dir):
        self.dir = dir
        self.sock = os.path.join(dir, "redis.sock")
        self.proc = None

    def start(self, sock=None):
        path = sock or self.sock
        self.proc = subprocess.Popen(
            [REDIS_SERVER, "--port", "0", "--unixsocket", path, "--unixsocketperm", "700",
             "--dir", self.dir, "--appendonly", "yes", "--appendfsync", "always", "--save", "",
             "--daemonize", "no", "--logfile", os.path.join(self.dir, "redis.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(path) and self.cli_at(path, "PING", check=False) == "PONG":
                return self
            time.sleep(0.02)
        raise AssertionError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # a clean shutdown: the AOF is complete
            self.proc.wait(10)
        self.proc = None

    def cli_at(self, path, *args, check=True):
        out = subprocess.run([REDIS_CLI, "-s", path, *map(str, args)], capture_output=True, text=True, timeout=10)
        if check and out.returncode != 0:
            raise AssertionError(f"redis-cli {args}: {out.stderr}")
        return out.stdout.strip()

    def cli(self, *args):
        return self.cli_at(self.sock, *args)

    def prepared(self, steps):
        """Restarts Redis where the UI cannot see it, runs `steps` on it, then
        puts it where the UI looks."""
        self.stop()
        side = os.path.join(self.dir, "side.sock")
        self.start(side)
        steps(lambda *args: self.cli_at(side, *args))
        os.rename(side, self.sock)


def envelope(user, n):
    return json.dumps({"recipients": [user], "event": {"type": "message.created", "message": {"n": n}}})


@unittest.skipUnless(REDIS_SERVER and REDIS_CLI, "redis-server / redis-cli not installed")
class RedisStreamReaderTest(unittest.TestCase):
    """The UI server reading a stream written here with redis-cli."""

    USER = 7

    def setUp(self):
        self.dir = short_tmpdir("olvr")
        self.redis = Redis(self.dir).start()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.redis.stop)
        self.ui = Server(args=["--redis", "unix:" + self.redis.sock],
                         env={"CORDYL_AUTH_MODE": "dev", "OLVE_LOG": "info"}).start()
        self.addCleanup(self.ui.stop)
        self.ui.wait_for_log("connected to redis stream", timeout=10)
        self.ws = WsClient.connect(self.ui.sock_path, f"/ws/user/{self.USER}", timeout=15)
        self.addCleanup(self.ws.abort)
        self.wait_counted()

    def wait_counted(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            body = self.ui.request("GET", "/health").body
            if json.loads(body)["active_ws_connections"] >= 1:
                return
            time.sleep(0.02)
        raise AssertionError("the WebSocket was not counted")

    def xadd(self, cli, n, **extra):
        fields = ["envelope", envelope(self.USER, n)]
        for k, v in extra.items():
            fields += [k, v]
        return cli("XADD", STREAM, "*", *fields)

    def events(self, count):
        frames = [json.loads(t) for t in self.ws.recv_texts(count, timeout=20)]
        return [(f["seq"], f["message"]["n"]) for f in frames if f.get("type") == "message.created"]

    def test_resumes_after_a_lost_connection_from_the_last_entry(self):
        self.xadd(self.redis.cli, 1)
        self.assertEqual(self.events(1), [(1, 1)])
        # Written while the UI is cut off from Redis: all of them arrive, in order.
        self.redis.prepared(lambda cli: [self.xadd(cli, n) for n in (2, 3, 4)])
        self.assertEqual(self.events(3), [(2, 2), (3, 3), (4, 4)])
        self.xadd(self.redis.cli, 5)
        self.assertEqual(self.events(1), [(5, 5)])
        log = "\n".join(self.ui.lines())
        self.assertIn("redis stream reader exited, reconnecting", log)
        self.assertNotIn("events lost", log)
        self.assertNotIn("connected to events.sock", log)  # the stream replaces events.sock

    def test_a_gap_is_logged_and_what_the_stream_holds_is_delivered(self):
        self.xadd(self.redis.cli, 1)
        self.assertEqual(self.events(1), [(1, 1)])

        def trimmed(cli):
            for n in (2, 3, 4, 5):
                self.xadd(cli, n)
            cli("XTRIM", STREAM, "MAXLEN", "2")

        self.redis.prepared(trimmed)
        self.assertEqual(self.events(2), [(2, 4), (3, 5)])
        self.ui.wait_for_log("redis stream no longer holds every event after the last one processed; events lost")

    def test_a_recreated_stream_is_read_from_its_start(self):
        self.xadd(self.redis.cli, 1)
        self.assertEqual(self.events(1), [(1, 1)])

        def recreated(cli):
            cli("DEL", STREAM)
            cli("XADD", STREAM, "1-1", "envelope", envelope(self.USER, 2))
            cli("XADD", STREAM, "1-2", "envelope", envelope(self.USER, 3))

        self.redis.prepared(recreated)
        self.assertEqual(self.events(2), [(2, 2), (3, 3)])
        self.ui.wait_for_log("redis stream is behind the last event processed (recreated?); reading it from its start")

    def test_bad_entries_are_dropped_and_repeated_appends_skipped(self):
        cli = self.redis.cli
        cli("XADD", STREAM, "*", "envelope", "{not json")
        cli("XADD", STREAM, "*", "something", "else")
        self.xadd(cli, 1, origin="run-a", number="1")
        self.xadd(cli, 1, origin="run-a", number="1")   # the same append, retried
        self.xadd(cli, 2, origin="run-a", number="2")
        self.xadd(cli, 3, origin="run-b", number="1")   # another backend run counts anew
        self.assertEqual(self.events(3), [(1, 1), (2, 2), (3, 3)])
        self.assertTrue(self.ws.quiet_for(0.5))
        lines = [l for l in self.ui.lines() if "malformed envelope on redis stream; dropping" in l]
        self.assertEqual(len(lines), 2, lines)


@unittest.skipUnless(REDIS_SERVER and REDIS_CLI, "redis-server / redis-cli not installed")
class BackendThroughRedisTest(unittest.TestCase):
    """The real backend appending, the real UI reading: Redis restarted in
    the middle loses nothing, with its append-only file."""

    def setUp(self):
        backend_mod.require_binary()
        self.dir = short_tmpdir("olvb")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.redis = Redis(self.dir).start()
        self.addCleanup(self.redis.stop)
        self.backend = backend_mod.Backend(dev=True, sock_dir=self.dir,
                                           args=["--redis", "unix:" + self.redis.sock])
        self.backend.start()
        self.addCleanup(self.backend.stop)
        self.world = backend_mod.World(self.backend, with_admin=False)
        self.ui = Server(sock_dir=self.dir, env={"CORDYL_AUTH_MODE": "dev", "OLVE_LOG": "info"},
                         args=["--redis", "unix:" + self.redis.sock]).start()
        self.addCleanup(self.ui.stop)
        self.ui.wait_for_log("connected to redis stream", timeout=10)

    def test_messages_posted_while_redis_restarts_all_arrive_in_order(self):
        bob = self.world.bob
        ws = WsClient.connect(self.ui.sock_path, f"/ws/user/{bob}", timeout=20)
        self.addCleanup(ws.abort)

        def messages(count):
            out = []
            deadline = time.monotonic() + 30
            while len(out) < count:
                frame = json.loads(ws.recv_text(max(0.1, deadline - time.monotonic())))
                if frame["type"] == "message.created":
                    out.append((frame["seq"], frame["message"]["content"]))
            return out

        seqs = []
        self.world.send("alice", self.world.general, "m1")
        got = messages(1)
        self.assertEqual([c for _, c in got], ["m1"])
        seqs += [s for s, _ in got]

        self.redis.stop()
        for n in (2, 3, 4):  # held by the backend meanwhile
            self.world.send("alice", self.world.general, f"m{n}")
        self.redis.start()
        self.world.send("alice", self.world.general, "m5")
        got = messages(4)
        self.assertEqual([c for _, c in got], ["m2", "m3", "m4", "m5"])
        seqs += [s for s, _ in got]
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(set(seqs)), len(seqs))
        self.assertIn("redis unreachable; holding envelopes until it is back", self.backend.log_text())
        entries = int(self.redis.cli("XLEN", STREAM))
        self.assertGreaterEqual(entries, 5)


if __name__ == "__main__":
    unittest.main()
