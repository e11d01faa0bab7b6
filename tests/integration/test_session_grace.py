"""The session grace window, black box: with OLVE_SESSION_GRACE (or
--session-grace) a user's session outlives the last WebSocket, keeps
numbering and buffering, and the user goes offline only when the window
ends without a connection."""

import shutil
import time
import unittest

from harness import Server, require_binary, run_to_exit, short_tmpdir
from test_realtime import Realtime, WIRE_FORMS, fresh_user, presence_request, wait_until

WINDOW = 2  # seconds; short for the test, long enough for a loaded machine to reconnect

# Events of several kinds, as the backend writes them, and the frames after `{"seq":N,`.
GAP_EVENTS = [(event, wire) for name, event, wire in WIRE_FORMS
              if name in ("type after the fields", "fields in declaration order",
                          "largest and smallest ids, false", "presence with every field",
                          "channel object", "channel removed", "huddle ended")]


def frame(seq, wire):
    return '{"seq":%d,%s' % (seq, wire)


class GraceCase(unittest.TestCase):
    env = {"OLVE_SESSION_GRACE": str(WINDOW)}

    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.rt = Realtime(env=cls.env).start()

    @classmethod
    def tearDownClass(cls):
        cls.rt.stop()

    def setUp(self):
        self.rt.wait_active(0)  # the last test's connections are gone

    def open(self, user, resume_from=None):
        client = self.rt.open(user, resume_from)
        self.addCleanup(client.abort)
        return client

    def presence_of(self, user):
        mine = {presence_request(user, True): True, presence_request(user, False): False}
        return [mine[r] for r in self.rt.calls("presence.mark_connection") if r in mine]

    def publish_raw(self, user, events):
        """Each event as the backend wrote it, byte for byte."""
        for event, _ in events:
            self.rt.events.send_frame(('{"recipients":[%d],"event":%s}' % (user, event)).encode())

    @staticmethod
    def settle():
        """Time for the fan-out of what was just published to reach a user
        with no connection: it has no signal of its own, and a connection
        opened before it would take the events live instead."""
        time.sleep(0.3)


class GraceWindowTest(GraceCase):
    def test_start_up_line(self):
        self.assertIn("Session grace: %d s after a user's last connection, at most 10000 sessions held" % WINDOW,
                      self.rt.messages("olve_assistance_ui", "INFO"))

    def test_back_within_the_window_gets_every_missed_event_once_in_order(self):
        user = fresh_user()
        tab = self.open(user)
        wait_until(lambda: self.presence_of(user))
        self.publish_raw(user, GAP_EVENTS[:2])
        seen = tab.recv_texts(2)
        self.assertEqual(seen, [frame(1, GAP_EVENTS[0][1]), frame(2, GAP_EVENTS[1][1])])
        tab.abort()
        self.rt.wait_active(0)
        # Published while the user has no connection (a reload, a dropped network).
        self.publish_raw(user, GAP_EVENTS)
        back = self.open(user, resume_from=2)
        expected = [frame(3 + i, wire) for i, (_, wire) in enumerate(GAP_EVENTS)]
        self.assertEqual(back.recv_texts(len(expected)), expected)
        self.assertTrue(back.quiet_for(0.3), "nothing after the replay: no resume.failed, no copy")
        self.publish_raw(user, GAP_EVENTS[:1])
        self.assertEqual(back.recv_text(), frame(3 + len(GAP_EVENTS), GAP_EVENTS[0][1]))
        # The user never went offline: one "online" from the first connection only.
        time.sleep(WINDOW + 0.5)
        self.assertEqual(self.presence_of(user), [True])

    def test_reloads_in_a_row_make_no_presence_call(self):
        user = fresh_user()
        tab = self.open(user)
        wait_until(lambda: self.presence_of(user))
        # One event seen first: the buffer is never empty at a reload, so a
        # missed event that reaches the session just after the new socket
        # comes live rather than failing the resume ("no_buffer").
        self.publish_raw(user, GAP_EVENTS[-1:])
        self.assertEqual(tab.recv_text(), frame(1, GAP_EVENTS[-1][1]))
        last = 1
        for i in range(3):
            tab.abort()
            self.rt.wait_active(0)
            self.publish_raw(user, GAP_EVENTS[i:i + 1])
            tab = self.open(user, resume_from=last)
            self.assertEqual(tab.recv_text(), frame(last + 1, GAP_EVENTS[i][1]))
            last += 1
        self.assertEqual(self.presence_of(user), [True])

    def test_after_the_window_as_without_one(self):
        user = fresh_user()
        tab = self.open(user)
        wait_until(lambda: self.presence_of(user))
        self.publish_raw(user, GAP_EVENTS[:1])
        tab.recv_text()
        tab.abort()
        self.rt.wait_active(0)
        closed = time.monotonic()
        self.assertTrue(wait_until(lambda: len(self.presence_of(user)) == 2, timeout=WINDOW + 10))
        self.assertGreaterEqual(time.monotonic() - closed, WINDOW - 0.1, "offline only when the window ends")
        self.assertEqual(self.presence_of(user), [True, False])
        # The session is gone: published now, not kept; the next connection starts again at 1.
        self.publish_raw(user, GAP_EVENTS[1:2])
        again = self.open(user, resume_from=1)
        self.assertEqual(again.recv_text(), '{"reason":"no_buffer","type":"resume.failed"}')
        wait_until(lambda: len(self.presence_of(user)) == 3)
        self.assertEqual(self.presence_of(user), [True, False, True])
        self.publish_raw(user, GAP_EVENTS[2:3])
        self.assertEqual(again.recv_text(), frame(1, GAP_EVENTS[2][1]))

    def test_a_full_buffer_while_away_resumes_whole_or_too_old(self):
        user = fresh_user()
        tab = self.open(user)
        tab.abort()
        self.rt.wait_active(0)
        huddle = [('{"type":"huddle.ended","room_id":%d}' % i, '"type":"huddle.ended","room_id":%d}' % i)
                  for i in range(1, 502)]
        self.publish_raw(user, huddle[:500])
        self.settle()
        back = self.open(user, resume_from=0)
        got = back.recv_texts(500, timeout=20)
        self.assertEqual(got, [frame(i + 1, wire) for i, (_, wire) in enumerate(huddle[:500])])
        back.abort()
        self.rt.wait_active(0)
        self.publish_raw(user, huddle[500:])  # the 501st pushes the first out
        self.settle()
        late = self.open(user, resume_from=0)
        self.assertEqual(late.recv_text(), '{"reason":"too_old","type":"resume.failed"}')


class GraceSettingTest(unittest.TestCase):
    """The flag and the variable; without either, today's behaviour."""

    def start_line(self, args=(), env=None):
        with Server(args=args, env=env) as srv:
            srv.wait_for_log(r"Olve Assistance Admin Dashboard starting")
            return [l for l in srv.lines() if "Session grace: " in l]

    def test_forms(self):
        require_binary()
        cases = [
            ("flag", ["--session-grace", "120"], None, "120"),
            ("flag with =", ["--session-grace=5"], None, "5"),
            ("variable", [], {"OLVE_SESSION_GRACE": "30"}, "30"),
            ("flag beats variable", ["--session-grace", "7"], {"OLVE_SESSION_GRACE": "30"}, "7"),
            ("zero is off", ["--session-grace", "0"], {"OLVE_SESSION_GRACE": "30"}, None),
            ("variable zero", [], {"OLVE_SESSION_GRACE": "0"}, None),
            ("neither", [], None, None),
        ]
        for name, args, env, shown in cases:
            with self.subTest(name):
                lines = self.start_line(args, env)
                if shown is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].endswith(" INFO olve_assistance_ui: Session grace: %s s after a "
                                                      "user's last connection, at most 10000 sessions held" % shown),
                                    lines[0])

    def test_unreadable_variable_ends_start_up(self):
        require_binary()
        d = short_tmpdir()
        self.addCleanup(shutil.rmtree, d, True)
        for value in ("-1", "1.5", "abc", "86401"):
            with self.subTest(value):
                code, _, err = run_to_exit([], env={"OLVE_SESSION_GRACE": value}, sock_dir=d)
                self.assertEqual(code, 1)
                self.assertEqual(err, "Error: OLVE_SESSION_GRACE must be whole seconds from 0 to 86400\n")


if __name__ == "__main__":
    unittest.main()
