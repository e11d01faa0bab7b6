"""Messages with threads, reactions, pins and search."""

from backend import FORBIDDEN, INVALID_PARAMS, BackendTest


class MessageTest(BackendTest):
    def test_send_returns_the_stored_record(self):
        w = self.w
        msg = w.send("bob", w.general, "**hello** @nobody")
        self.assertEqual((msg["channel_id"], msg["user_id"], msg["user_name"], msg["content"], msg["kind"]),
                         (w.general, w.bob, "Bob Brennan", "**hello** @nobody", "message"))
        self.assertEqual((msg["thread_id"], msg["pinned"], msg["reactions"], msg["attachments"], msg["reply_count"]),
                         (None, False, [], [], 0))
        self.assertRegex(msg["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.b.rpc("message.get", {"id": msg["id"]}, user="carol"), msg)

    def test_content_rules(self):
        w = self.w
        for content, reason in (("", "content must not be empty"), ("  \n ", "content must not be empty"),
                                ("x" * 40001, "the limit is 40000")):
            with self.subTest(length=len(content)):
                self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": w.general, "content": content},
                                    user="bob", contains=reason)
        self.assertEqual(len(w.send("bob", w.general, "y" * 40000)["content"]), 40000)
        self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": 777, "content": "x"}, user="bob",
                            contains="channel 777 not found")

    def test_list_pages_oldest_first(self):
        w = self.w
        ids = [w.send("bob", w.general, f"m{i}")["id"] for i in range(7)]

        def page(**params):
            return [m["id"] for m in self.b.rpc("message.list", dict(params, channel_id=w.general), user="carol")]

        cases = [
            ({}, ids),
            ({"limit": 3}, ids[-3:]),
            ({"limit": 3, "before_id": ids[4]}, ids[1:4]),
            ({"since_id": ids[2]}, ids[3:]),
            ({"since_id": ids[2], "limit": 2}, ids[3:5]),
            ({"since_id": ids[-1]}, []),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                self.assertEqual(page(**params), expected)
        for bad in ({"limit": 0}, {"limit": 1001}, {"limit": "ten"}, {"since_id": -1}):
            with self.subTest(bad=bad):
                self.assertRpcError(INVALID_PARAMS, "message.list", dict(bad, channel_id=w.general), user="bob")

    def test_update_and_delete(self):
        w = self.w
        msg = w.send("bob", w.general, "first")
        updated = self.b.rpc("message.update", {"id": msg["id"], "content": "second"}, user="bob")
        self.assertEqual(updated["content"], "second")
        self.assertIsNotNone(updated["edited_at"])
        self.assertRpcError(INVALID_PARAMS, "message.update", {"id": msg["id"], "content": " "}, user="bob",
                            contains="must not be empty")
        self.assertEqual(self.b.rpc("message.delete", {"id": msg["id"]}, user="bob"),
                         {"deleted": True, "id": msg["id"], "channel_id": w.general})
        self.assertEqual(self.b.rpc("message.list", {"channel_id": w.general}, user="bob"), [])
        for method, params in (("message.get", {"id": msg["id"]}), ("message.update", {"id": msg["id"], "content": "x"}),
                               ("message.delete", {"id": msg["id"]})):
            with self.subTest(method=method):
                self.assertRpcError(INVALID_PARAMS, method, params, user="bob", contains=f"message {msg['id']} not found")


class ThreadTest(BackendTest):
    def test_replies_stay_out_of_the_main_feed(self):
        w = self.w
        parent = w.send("alice", w.general, "question?")
        other = w.send("alice", w.general, "another")
        r1 = w.send("bob", w.general, "answer 1", thread_id=parent["id"])
        r2 = w.send("carol", w.general, "answer 2", thread_id=r1["id"])  # a reply to a reply joins the thread
        self.assertEqual((r1["thread_id"], r2["thread_id"]), (parent["id"], parent["id"]))

        feed = self.b.rpc("message.list", {"channel_id": w.general}, user="bob")
        self.assertEqual([m["id"] for m in feed], [parent["id"], other["id"]])
        self.assertEqual(feed[0]["reply_count"], 2)
        with_replies = self.b.rpc("message.list", {"channel_id": w.general, "include_replies": True}, user="bob")
        self.assertEqual(len(with_replies), 4)
        self.assertEqual([m["id"] for m in self.b.rpc("thread.replies", {"thread_id": parent["id"]}, user="dave")],
                         [r1["id"], r2["id"]])
        summary = self.b.rpc("thread.list", {"channel_id": w.general}, user="dave")
        self.assertEqual(summary, [{"message_id": parent["id"], "id": parent["id"], "reply_count": 2,
                                    "last_reply_at": r2["created_at"]}])

        self.b.rpc("message.delete", {"id": r2["id"]}, user="carol")
        self.assertEqual(self.b.rpc("thread.list", {"channel_id": w.general}, user="dave")[0]["reply_count"], 1)
        self.b.rpc("message.delete", {"id": r1["id"]}, user="bob")
        self.assertEqual(self.b.rpc("thread.list", {"channel_id": w.general}, user="dave"), [])
        self.assertEqual(self.b.rpc("thread.replies", {"thread_id": parent["id"]}, user="dave"), [])

    def test_thread_parent_must_be_in_the_channel(self):
        w = self.w
        elsewhere = w.channel("elsewhere", creator="bob")
        parent = w.send("bob", elsewhere, "over here")
        self.assertRpcError(INVALID_PARAMS, "message.send",
                            {"channel_id": w.general, "content": "x", "thread_id": parent["id"]}, user="bob",
                            contains=f"message {parent['id']} is not in channel {w.general}")
        self.assertRpcError(INVALID_PARAMS, "message.send",
                            {"channel_id": w.general, "content": "x", "thread_id": 5555}, user="bob",
                            contains="message 5555 not found")


class ReactionTest(BackendTest):
    def test_toggle(self):
        w = self.w
        msg = w.send("alice", w.general, "react to me")
        steps = [
            ("bob", "👍", "added", [("👍", w.bob)]),
            ("carol", "👍", "added", [("👍", w.bob), ("👍", w.carol)]),
            ("bob", "🎉", "added", [("👍", w.bob), ("👍", w.carol), ("🎉", w.bob)]),
            ("bob", "👍", "removed", [("👍", w.carol), ("🎉", w.bob)]),
        ]
        for who, emoji, action, expected in steps:
            with self.subTest(who=who, emoji=emoji):
                answer = self.b.rpc("message.toggle_react", {"message_id": msg["id"], "emoji": emoji}, user=who)
                self.assertEqual((answer["action"], answer["emoji"], answer["message_id"]), (action, emoji, msg["id"]))
                pairs = [(r["emoji"], r["user_id"]) for r in answer["reactions"]]
                self.assertEqual(pairs, expected)
                stored = self.b.rpc("message.get", {"id": msg["id"]}, user="dave")["reactions"]
                self.assertEqual([(r["emoji"], r["user_id"]) for r in stored], expected)

    def test_bad_emoji_and_missing_message(self):
        msg = self.w.send("alice", self.w.general, "x")
        for emoji in ("", "two words", "x" * 33):
            with self.subTest(emoji=emoji):
                self.assertRpcError(INVALID_PARAMS, "message.toggle_react", {"message_id": msg["id"], "emoji": emoji},
                                    user="bob")
        self.assertRpcError(INVALID_PARAMS, "message.toggle_react", {"message_id": 999, "emoji": "👍"}, user="bob",
                            contains="message 999 not found")


class PinTest(BackendTest):
    def test_pin_unpin_and_list(self):
        w = self.w
        a, b, c = (w.send("alice", w.general, t) for t in ("a", "b", "c"))
        self.assertTrue(self.b.rpc("message.pin", {"id": a["id"]}, user="bob")["pinned"])
        pinned_c = self.b.rpc("message.pin", {"id": c["id"]}, user="carol")
        self.assertEqual((pinned_c["pinned"], pinned_c["pinned_by"]), (True, w.carol))
        self.assertTrue(self.b.rpc("message.pin", {"id": c["id"]}, user="carol")["pinned"])  # again: no change
        self.assertEqual([m["id"] for m in self.b.rpc("message.list_pinned", {"channel_id": w.general}, user="dave")],
                         [c["id"], a["id"]])
        unpinned = self.b.rpc("message.unpin", {"id": a["id"]}, user="dave")
        self.assertEqual((unpinned["pinned"], unpinned["pinned_at"]), (False, None))
        self.assertEqual([m["id"] for m in self.b.rpc("message.list_pinned", {"channel_id": w.general}, user="dave")],
                         [c["id"]])
        self.assertFalse(self.b.rpc("message.get", {"id": b["id"]}, user="dave")["pinned"])
        self.b.rpc("message.delete", {"id": c["id"]}, user="alice")
        self.assertEqual(self.b.rpc("message.list_pinned", {"channel_id": w.general}, user="dave"), [])


class SearchTest(BackendTest):
    def test_search(self):
        w = self.w
        other_ws = self.b.rpc("workspace.create", {"name": "Other"}, user="bob")["id"]
        other_ch = self.b.rpc("channel.create", {"workspace_id": other_ws, "name": "misc"}, user="bob")["id"]
        secret = w.channel("secret", creator="carol", private=True)
        m1 = w.send("alice", w.general, "The Deploy is done")
        m2 = w.send("bob", other_ch, "deploy tomorrow")
        m3 = w.send("carol", secret, "secret deploy plan")
        m4 = w.send("bob", w.general, "100% sure")
        w.send("bob", w.general, "1000 reasons")
        reply = w.send("dave", w.general, "re: deploy", thread_id=m1["id"])

        def ids(who, **params):
            return [m["id"] for m in self.b.rpc("message.search", params, user=who)]

        cases = [
            ("bob", {"query": "DEPLOY"}, [reply["id"], m2["id"], m1["id"]]),
            # Public channels of workspaces carol is not in stay out.
            ("carol", {"query": "deploy"}, [reply["id"], m3["id"], m1["id"]]),
            ("bob", {"query": "deploy", "workspace_id": w.ws}, [reply["id"], m1["id"]]),
            ("bob", {"query": "deploy", "limit": 1}, [reply["id"]]),
            ("bob", {"query": "100%"}, [m4["id"]]),
            ("bob", {"query": "_"}, []),
            ("alice", {"query": "deploy", "channel_id": w.general}, [reply["id"], m1["id"]]),
        ]
        for who, params, expected in cases:
            with self.subTest(who=who, params=params):
                self.assertEqual(ids(who, **params), expected)
        found = self.b.rpc("message.search", {"query": "done"}, user="bob")
        self.assertEqual(found[0]["channel_name"], "general")
        self.assertRpcError(INVALID_PARAMS, "message.search", {"query": "  "}, user="bob", contains="query must not be empty")
        self.assertRpcError(FORBIDDEN, "message.search", {"query": "x", "channel_id": secret}, user="bob")
