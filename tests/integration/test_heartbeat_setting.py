"""The load-test setting for the heartbeat interval, black box: with
OLVE_BENCH_HEARTBEAT_INTERVAL the real executable pings on that schedule
(one WARN line says so); without it nothing changes; bad values end the
start-up."""

import shutil
import time
import unittest

from harness import require_binary, run_to_exit, short_tmpdir
from test_realtime import RealtimeCase, fresh_user


class ShortIntervalTest(RealtimeCase):
    env = {"OLVE_BENCH_HEARTBEAT_INTERVAL": "1"}

    def test_pings_come_every_second_and_a_pong_keeps_the_connection(self):
        lines = [line for line in self.rt.server.lines() if "Heartbeat interval" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(" WARN olve_assistance_ui: Heartbeat interval 1 s "
                                          "(OLVE_BENCH_HEARTBEAT_INTERVAL): for load tests only"), lines[0])
        tab = self.open(fresh_user())
        opened = time.monotonic()
        pings = []
        while len(pings) < 3:
            text = tab.recv_text(timeout=5)
            self.assertRegex(text, r'^\{"ts":\d+,"type":"ping"\}$')
            pings.append(time.monotonic() - opened)
            tab.send_json({"type": "pong"})
        # Due 1, 2 and 3 s after the start; the timer grid may make each a little late.
        for i, at in enumerate(pings, start=1):
            self.assertGreater(at, i - 0.1, pings)
            self.assertLess(at, i + 0.9, pings)


class BadValuesTest(unittest.TestCase):
    def test_values_outside_1_to_25_seconds_end_the_start_up(self):
        require_binary()
        d = short_tmpdir()
        self.addCleanup(shutil.rmtree, d, True)
        for value in ("0", "26", "1.5", "abc"):
            with self.subTest(value):
                code, _, err = run_to_exit([], env={"OLVE_BENCH_HEARTBEAT_INTERVAL": value}, sock_dir=d)
                self.assertEqual(code, 1)
                self.assertEqual(err, "Error: OLVE_BENCH_HEARTBEAT_INTERVAL must be whole seconds from 1 to 25\n")


if __name__ == "__main__":
    unittest.main()
