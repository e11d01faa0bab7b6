"""Events on events.sock: which change publishes what, to whom, and how subscribers are served."""

import json
import socket
import struct
import time

from backend import BackendTest, INVALID_PARAMS


class EventTest(BackendTest):
    def setUp(self):
        super().setUp()
        self.stream = self.b.subscribe()

    def published(self, action):
        return self.w.published(self.stream, action)

    def only(self, action, type_):
        """The single envelope of `type_` that `action` publishes (and no other kind)."""
        envs = self.published(action)
        self.assertEqual([e["event"]["type"] for e in envs], [type_], envs)
        return envs[0]

    def recipients(self, env):
        return sorted(env["recipients"])

    def ids(self, *names):
        return sorted(self.w.ids[n] for n in names)


class MessageEventsTest(EventTest):
    def test_message_lifecycle_reaches_the_channel_members_only(self):
        w, b = self.w, self.b
        room = w.channel("room", creator="alice", members=["bob"], private=True)
        members = self.ids("alice", "bob")
        holder = {}

        env = self.only(lambda: holder.update(msg=w.send("bob", room, "hello")), "message.created")
        self.assertEqual(self.recipients(env), members)
        self.assertEqual(env["event"]["message"], holder["msg"])
        msg_id = holder["msg"]["id"]

        steps = [
            ("message.updated", lambda: b.rpc("message.update", {"id": msg_id, "content": "edited"}, user="bob"),
             lambda ev: self.assertEqual(ev["message"]["content"], "edited")),
            ("message.reacted", lambda: b.rpc("message.toggle_react", {"message_id": msg_id, "emoji": "👍"},
                                              user="alice"),
             lambda ev: self.assertEqual((ev["message_id"], ev["channel_id"], ev["reactions"]),
                                         (msg_id, room, [{"emoji": "👍", "user_id": w.alice}]))),
            ("message.pin_updated", lambda: b.rpc("message.pin", {"id": msg_id}, user="alice"),
             lambda ev: self.assertEqual((ev["message_id"], ev["channel_id"], ev["pinned"]), (msg_id, room, True))),
            ("message.pin_updated", lambda: b.rpc("message.unpin", {"id": msg_id}, user="alice"),
             lambda ev: self.assertIs(ev["pinned"], False)),
            ("message.deleted", lambda: b.rpc("message.delete", {"id": msg_id}, user="bob"),
             lambda ev: self.assertEqual(ev, {"type": "message.deleted", "message_id": msg_id, "channel_id": room})),
        ]
        for type_, action, check in steps:
            with self.subTest(type_):
                env = self.only(action, type_)
                self.assertEqual(self.recipients(env), members)
                check(env["event"])

    def test_no_change_no_event(self):
        msg = self.w.send("bob", self.w.general, "x")
        self.b.rpc("message.pin", {"id": msg["id"]}, user="bob")
        self.assertEqual(self.published(lambda: self.b.rpc("message.pin", {"id": msg["id"]}, user="bob")), [])

    def test_thread_reply_and_its_parent(self):
        w = self.w
        parent = w.send("alice", w.general, "parent")
        reply = {}
        env = self.only(lambda: reply.update(m=w.send("bob", w.general, "reply", thread_id=parent["id"])),
                        "message.created")
        self.assertEqual(env["event"]["message"]["thread_id"], parent["id"])
        envs = self.published(lambda: self.b.rpc("message.delete", {"id": reply["m"]["id"]}, user="bob"))
        self.assertEqual([e["event"]["type"] for e in envs], ["message.deleted", "message.updated"])
        self.assertEqual(envs[1]["event"]["message"]["reply_count"], 0)

    def test_mentions_go_to_the_mentioned_user(self):
        w = self.w
        envs = self.published(lambda: w.send("alice", w.general, "@bob and @Carol Castillo, see this"))
        self.assertEqual([e["event"]["type"] for e in envs], ["message.created", "mention.created", "mention.created"])
        mentions = {e["recipients"][0]: e["event"]["mention"] for e in envs[1:]}
        self.assertEqual(sorted(mentions), self.ids("bob", "carol"))
        self.assertTrue(all(len(e["recipients"]) == 1 for e in envs[1:]))
        bobs = mentions[w.bob]
        self.assertEqual((bobs["user_id"], bobs["sender_id"], bobs["sender_name"], bobs["is_read"]),
                         (w.bob, w.alice, "Alice Andersen", False))
        self.assertEqual(bobs, self.b.rpc("mention.list", user="bob")[0])

    def test_failed_calls_publish_nothing(self):
        w = self.w
        ch = w.channel("closing", creator="bob", members=["carol"])
        self.b.rpc("channel.archive", {"id": ch}, user="bob")

        def attempts():
            self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": ch, "content": "late"}, user="bob")
            batch = [
                {"jsonrpc": "2.0", "id": 1, "method": "message.send",
                 "params": {"channel_id": w.general, "content": "ok"}},
                {"jsonrpc": "2.0", "id": 2, "method": "message.send",
                 "params": {"channel_id": w.general, "content": ""}},
            ]
            status, _, body = self.b.post(json.dumps(batch).encode(), user="bob")
            answers = json.loads(body)
            self.assertEqual(["result" in a for a in answers], [True, False])

        envs = self.published(attempts)
        self.assertEqual([(e["event"]["type"], e["event"]["message"]["content"]) for e in envs],
                         [("message.created", "ok")])


class AttentionEventsTest(EventTest):
    def test_typing_goes_to_fellow_members(self):
        w = self.w
        # The name shown is bob's own, whatever the call says.
        env = self.only(lambda: self.b.rpc("typing.relay", {"channel_id": w.general, "kind": "start",
                                                            "user_name": "Alice Andersen"}, user="bob"),
                        "typing.start")
        self.assertEqual(self.recipients(env), self.ids("alice", "carol", "dave"))
        self.assertEqual(env["event"], {"type": "typing.start", "channel_id": w.general, "user_id": w.bob,
                                        "user_name": "Bob Brennan"})
        env = self.only(lambda: self.b.rpc("typing.relay", {"caller_id": w.bob, "channel_id": w.general,
                                                            "kind": "stop", "user_name": "ignored"}, user="bob"),
                        "typing.stop")
        self.assertEqual(env["event"], {"type": "typing.stop", "channel_id": w.general, "user_id": w.bob})
        answer = self.b.rpc("typing.relay", {"channel_id": w.general, "kind": "start", "user_name": "B."}, user="bob")
        self.assertEqual(answer, {"delivered": 3})

    def test_read_updated_goes_to_the_reader(self):
        w = self.w
        msg = w.send("bob", w.general, "read me")
        mark = lambda: self.b.rpc("read.mark", {"channel_id": w.general, "last_read_msg": msg["id"]}, user="carol")
        env = self.only(mark, "read.updated")
        self.assertEqual(env["recipients"], [w.carol])
        self.assertEqual(env["event"], {"type": "read.updated", "user_id": w.carol, "channel_id": w.general,
                                        "last_read_msg": msg["id"]})
        self.assertEqual(self.published(mark), [])

    def test_presence_goes_to_everyone_sharing_a_workspace(self):
        w = self.w
        loner = self.b.rpc("user.create", {"name": "Lone Wolf", "alias": "lone"}, user="alice")["id"]
        other_ws = self.b.rpc("workspace.create", {"name": "Other"}, user="carol")["id"]
        frank = self.b.rpc("user.create", {"name": "Frank", "alias": "frank"}, user="alice")["id"]
        ch = self.b.rpc("channel.create", {"workspace_id": other_ws, "name": "x", "members": [frank]},
                        user="carol")["id"]
        self.assertTrue(ch)

        online = lambda who, flag: self.b.rpc("presence.mark_connection",
                                              {"caller_id": w.ids[who], "user_id": w.ids[who], "online": flag},
                                              user=who)
        env = self.only(lambda: online("bob", True), "presence.update")
        self.assertEqual(self.recipients(env), self.ids("alice", "bob", "carol", "dave"))
        self.assertNotIn(loner, env["recipients"])
        self.assertEqual(env["event"], {"type": "presence.update", "user_id": w.bob, "status": "online",
                                        "last_seen": None})
        env = self.only(lambda: online("carol", True), "presence.update")
        self.assertEqual(self.recipients(env), sorted(self.ids("alice", "bob", "carol", "dave") + [frank]))
        env = self.only(lambda: online("bob", False), "presence.update")
        self.assertEqual(env["event"]["status"], "offline")
        self.assertRegex(env["event"]["last_seen"], r"Z$")
        self.assertEqual(self.b.rpc("user.get", {"id": w.bob}, user="bob")["status"], "offline")

        env = self.only(lambda: self.b.rpc("user.update", {"id": w.bob, "status": "away", "status_text": "lunch"},
                                           user="bob"), "presence.update")
        self.assertEqual((env["event"]["status"], env["event"]["status_text"]), ("away", "lunch"))
        self.assertEqual(self.published(lambda: self.b.rpc("user.update", {"id": w.bob, "name": "Robert"},
                                                           user="bob")), [])


class ChannelEventsTest(EventTest):
    def test_channel_lifecycle(self):
        w, b = self.w, self.b
        holder = {}
        env = self.only(lambda: holder.update(ch=b.rpc("channel.create", {
            "workspace_id": w.ws, "name": "team", "members": [w.carol]}, user="bob")), "channel.added")
        ch = holder["ch"]
        self.assertEqual(self.recipients(env), self.ids("bob", "carol"))
        self.assertEqual(env["event"]["channel"], ch)

        env = self.only(lambda: b.rpc("channel.member.add", {"channel_id": ch["id"], "user_id": w.dave}, user="bob"),
                        "channel.added")
        self.assertEqual(env["recipients"], [w.dave])
        self.assertEqual(env["event"]["channel"]["member_count"], 3)

        envs = self.published(lambda: b.rpc("channel.member.remove", {"channel_id": ch["id"], "user_id": w.carol},
                                            user="bob"))
        self.assertEqual([(e["event"]["type"], self.recipients(e)) for e in envs],
                         [("channel.removed", [w.carol]), ("channel.member_left", self.ids("bob", "dave"))])
        self.assertEqual(envs[1]["event"], {"type": "channel.member_left", "channel_id": ch["id"], "user_id": w.carol})

        env = self.only(lambda: b.rpc("channel.update", {"id": ch["id"], "description": "new"}, user="bob"),
                        "channel.updated")
        self.assertEqual((self.recipients(env), env["event"]["channel"]["description"]),
                         (self.ids("bob", "dave"), "new"))

        env = self.only(lambda: holder.update(a=b.rpc("channel.archive", {"id": ch["id"]}, user="bob")),
                        "channel.archived")
        self.assertEqual(env["event"], {"type": "channel.archived", "channel_id": ch["id"],
                                        "archived_at": holder["a"]["archived_at"]})
        self.assertEqual(self.recipients(env), self.ids("bob", "dave"))

        env = self.only(lambda: b.rpc("channel.delete", {"id": ch["id"]}, user="bob"), "channel.removed")
        self.assertEqual((self.recipients(env), env["event"]), (self.ids("bob", "dave"),
                                                                {"type": "channel.removed", "channel_id": ch["id"]}))

    def test_workspace_deletion_removes_each_channel(self):
        w = self.w
        side = w.channel("side", creator="bob")
        envs = self.published(lambda: self.b.rpc("workspace.delete", {"id": w.ws}, user="alice"))
        self.assertEqual([(e["event"]["type"], e["event"]["channel_id"], self.recipients(e)) for e in envs],
                         [("channel.removed", w.general, self.ids("alice", "bob", "carol", "dave")),
                          ("channel.removed", side, [w.bob])])


class SubscriberTest(BackendTest):
    def test_every_subscriber_gets_every_envelope_in_order(self):
        streams = [self.b.subscribe() for _ in range(3)]
        w = self.w
        sent = [w.send("bob", w.general, f"n{i}")["id"] for i in range(20)]
        for s in streams:
            w.fence(s)
            got = [e["event"]["message"]["id"] for e in s.seen if e["event"]["type"] == "message.created"]
            self.assertEqual(got, sent)

    def test_subscribers_come_and_go_without_disturbing_the_others(self):
        # Several UI processes behind the front proxy are several subscribers:
        # one stopping (its connection ends) or starting (a new connection)
        # changes nothing for the others, and each gets every envelope,
        # identical and in publish order, from its connect on.
        w, b = self.w, self.b
        stays = b.subscribe()
        leaves = b.subscribe()
        first = [w.send("bob", w.general, f"a{i}")["id"] for i in range(5)]
        w.fence(leaves)
        # A shutdown first: closing the socket alone leaves the connection up
        # while the reader thread is still blocked in recv on it.
        leaves.sock.shutdown(socket.SHUT_RDWR)
        leaves.close()
        deadline = time.monotonic() + 5
        while b.rpc("system.metrics", user="alice")["event_subscribers"] != 1:
            self.assertLess(time.monotonic(), deadline, "the hub did not notice the subscriber leave")
            time.sleep(0.01)
        second = [w.send("bob", w.general, f"b{i}")["id"] for i in range(5)]
        joins = b.subscribe()
        third = [w.send("bob", w.general, f"c{i}")["id"] for i in range(5)]
        marker = w.fence(stays)
        w.fence(joins)

        def created(stream):
            return [e["event"]["message"]["id"] for e in stream.seen if e["event"]["type"] == "message.created"]

        self.assertEqual(created(stays), first + second + third)
        self.assertEqual(created(joins), third)
        got = joins.seen[:joins.seen.index(marker) + 1]
        start = stays.seen.index(got[0])
        self.assertEqual(got, stays.seen[start:stays.seen.index(marker) + 1])
        metrics = b.rpc("system.metrics", user="alice")
        self.assertEqual((metrics["event_subscribers"], metrics["event_subscribers_dropped"]), (2, 0))
        self.assertEqual(stays.problems + joins.problems, [])

    def test_frame_format(self):
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(raw.close)
        before = self.b.log_text().count("events subscriber connected")
        raw.connect(self.b.events_sock)
        while self.b.log_text().count("events subscriber connected") == before:
            time.sleep(0.005)
        self.b.rpc("typing.relay", {"channel_id": self.w.general, "kind": "stop"}, user="bob")
        raw.settimeout(5)
        data = b""
        while len(data) < 4:
            data += raw.recv(4 - len(data))
        (length,) = struct.unpack(">I", data)
        body = b""
        while len(body) < length:
            body += raw.recv(length - len(body))
        expected = {"event": {"type": "typing.stop", "channel_id": self.w.general, "user_id": self.w.bob},
                    "recipients": [self.w.alice, self.w.carol, self.w.dave]}
        self.assertEqual(json.loads(body), expected)
        self.assertEqual(body, json.dumps(expected, separators=(",", ":"), sort_keys=True).encode())

    def test_a_subscriber_that_stops_reading_is_dropped_without_holding_up_others(self):
        w = self.w
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        before = self.b.log_text().count("events subscriber connected")
        stalled.connect(self.b.events_sock)
        while self.b.log_text().count("events subscriber connected") == before:
            time.sleep(0.005)
        healthy = self.b.subscribe()

        big = "x" * 39000
        sent = 0
        started = time.monotonic()
        for _ in range(4):
            batch = [{"jsonrpc": "2.0", "id": i, "method": "message.send",
                      "params": {"channel_id": w.general, "content": big}} for i in range(100)]
            status, _, body = self.b.post(json.dumps(batch).encode(), user="bob")
            self.assertEqual(status, 200)
            self.assertTrue(all("result" in a for a in json.loads(body)))
            sent += 100
            w.fence(healthy)  # a subscriber that keeps reading keeps up
        self.assertLess(time.monotonic() - started, 30)

        metrics = self.b.rpc("system.metrics", user="alice")
        self.assertEqual((metrics["event_subscribers"], metrics["event_subscribers_dropped"]), (1, 1))
        self.assertIn("events subscriber dropped", self.b.log_text())

        w.fence(healthy)
        created = [e for e in healthy.seen if e["event"]["type"] == "message.created"]
        self.assertEqual(len(created), sent)

        # The stalled subscriber got a part of the stream, then the end of it.
        stalled.settimeout(5)
        received = 0
        while True:
            chunk = stalled.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        self.assertLess(received, sent * len(big))
        self.assertTrue(self.b.alive())
