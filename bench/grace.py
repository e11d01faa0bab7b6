#!/usr/bin/env python3
"""Sessions held in grace: what one costs, and how fast a full one resumes.

Starts olve_assistance_ui with a grace window (with the stand-in backend and
event stream of tests/integration) and measures, in one run:

  (a) memory per held session: BENCH_GRACE_USERS users each open a WebSocket
      and leave; (RSS with their held sessions - RSS before) / N, first empty,
      then after BENCH_GRACE_EVENTS envelopes addressed to all of them (each
      session's buffer full; an event's body is stored once for all its
      recipients, each buffer holds its number and a reference);
  (b) the same with one distinct event per user (a body of its own in every
      buffer: the most a held session can cost with these events);
  (c) time to resume: a held session with a full 500-event buffer is resumed
      with resume_from=0, from the handshake until the 500th frame is read,
      BENCH_GRACE_RESUMES times; median and slowest. The peer in the same run
      is resuming the same 500 events from a session that still has a tab open.

  python3 bench/grace.py            # from the repo root, after cmake --build build
  BENCH_GRACE_USERS=5000 python3 bench/grace.py

Figures, not pass/fail: the machine is shared with whatever else runs.
"""

import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
os.environ.setdefault("OLVE_UI_BIN", os.path.join(ROOT, "build", "olve_assistance_ui"))

from test_realtime import Realtime  # noqa: E402

USERS = int(os.environ.get("BENCH_GRACE_USERS", "2000"))
EVENTS = int(os.environ.get("BENCH_GRACE_EVENTS", "500"))
RESUMES = int(os.environ.get("BENCH_GRACE_RESUMES", "20"))
DISTINCT_USERS = int(os.environ.get("BENCH_GRACE_DISTINCT_USERS", "200"))

# A chat message as the backend publishes it (about 330 bytes on the wire).
MESSAGE = ('{"type":"message.created","message":{"id":%d,"channel_id":12,"user_id":3,'
           '"content":"Meeting moved to 3pm, the notes are in the canvas; please bring the figures '
           'from last week and the open questions","created_at":"2026-12-29T17:00:00Z",'
           '"updated_at":null,"thread_id":null,"reply_count":0,"reactions":[],"attachments":[],'
           '"pinned":false,"author_name":"Alice"}}')


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle(rt, pid):
    """RSS once it stops moving (the subscriber and the allocator catch up)."""
    last = rss_kb(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = rss_kb(pid)
        if abs(now - last) < 16:
            return now
        last = now
    return last


def publish(rt, recipients, body):
    rt.events.send_frame(('{"recipients":[%s],"event":%s}' % (",".join(map(str, recipients)), body)).encode())


def hold(rt, users):
    for u in users:
        rt.open(u, ready=False).abort()
    rt.wait_active(0, timeout=60)


def wait_held_buffers(rt, user, count):
    """Every envelope so far has reached the sessions: a probe user's replay shows `count`."""
    c = rt.open(user, resume_from=0)
    got = c.recv_texts(count, timeout=60)
    c.abort()
    rt.wait_active(0, timeout=60)
    return got


def resume_time(rt, user, count):
    started = time.perf_counter()
    c = rt.open(user, resume_from=0, ready=False)
    c.recv_texts(count, timeout=60)
    took = time.perf_counter() - started
    c.abort()
    return took


def main():
    rt = Realtime(env={"OLVE_SESSION_GRACE": "3600", "OLVE_LOG": "warn"}).start()
    try:
        pid = rt.server.proc.pid
        warm = list(range(900000, 900100))
        hold(rt, warm)  # first allocations of the connection path
        for i in range(EVENTS):
            publish(rt, warm, MESSAGE % i)
        wait_held_buffers(rt, warm[0], EVENTS)

        users = list(range(1, USERS + 1))
        before = settle(rt, pid)
        hold(rt, users)
        empty = settle(rt, pid)
        for i in range(EVENTS):
            publish(rt, users, MESSAGE % i)
        wait_held_buffers(rt, users[-1], EVENTS)
        full_shared = settle(rt, pid)

        distinct_users = list(range(100001, 100001 + DISTINCT_USERS))
        before_distinct = settle(rt, pid)
        hold(rt, distinct_users)
        for i in range(EVENTS):
            for u in distinct_users:
                publish(rt, [u], MESSAGE % (u * 1000 + i))
        wait_held_buffers(rt, distinct_users[-1], EVENTS)
        full_distinct = settle(rt, pid)

        held_user = users[0]
        held = [resume_time(rt, held_user, EVENTS) for _ in range(RESUMES)]
        keeper = rt.open(users[1])
        rt.wait_active(1)
        peer = []
        for _ in range(RESUMES):
            peer.append(resume_time(rt, users[1], EVENTS))
            rt.wait_active(1)
        keeper.abort()

        print(f"sessions held in grace: {USERS}, events per buffer: {EVENTS}")
        print(f"(a) per held session, empty buffer:        {(empty - before) / USERS:8.1f} KiB")
        print(f"(a) per held session, {EVENTS} shared events:  {(full_shared - before) / USERS:8.1f} KiB")
        print(f"(b) per held session, {EVENTS} own events:     "
              f"{(full_distinct - before_distinct) / DISTINCT_USERS:8.1f} KiB ({DISTINCT_USERS} sessions)")
        print(f"(c) resume of {EVENTS} events from a held session: median {statistics.median(held) * 1000:.1f} ms, "
              f"slowest {max(held) * 1000:.1f} ms ({RESUMES} runs)")
        print(f"    the same from a session with a tab open:  median {statistics.median(peer) * 1000:.1f} ms, "
              f"slowest {max(peer) * 1000:.1f} ms; ratio held/open "
              f"{statistics.median(held) / statistics.median(peer):.2f}")
        print(f"server RSS at the end: {rss_kb(pid) / 1024:.1f} MiB")
    finally:
        rt.stop()


if __name__ == "__main__":
    main()
