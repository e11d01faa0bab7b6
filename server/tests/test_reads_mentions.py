"""Read cursors, unread counts and mentions."""

from backend import FORBIDDEN, INVALID_PARAMS, BackendTest


class ReadCountTest(BackendTest):
    def counts(self, who):
        return self.b.rpc("read.unread_counts", {"workspace_id": self.w.ws}, user=who)

    def test_counts_follow_messages_and_cursors(self):
        w = self.w
        side = w.channel("side", creator="bob", members=["carol"])
        self.assertEqual(self.counts("carol"), {str(w.general): 0, str(side): 0})
        m1 = w.send("bob", w.general, "one")
        m2 = w.send("bob", w.general, "two")
        w.send("carol", w.general, "own messages never count")
        w.send("bob", w.general, "thread replies do not count", thread_id=m1["id"])
        m3 = w.send("bob", side, "three")
        self.assertEqual(self.counts("carol"), {str(w.general): 2, str(side): 1})
        self.assertEqual(self.counts("dave"), {str(w.general): 3})  # dave is not in #side

        mark = self.b.rpc("read.mark", {"channel_id": w.general, "last_read_msg": m1["id"]}, user="carol")
        self.assertEqual(mark, {"channel_id": w.general, "user_id": w.carol, "last_read_msg": m1["id"]})
        self.assertEqual(self.counts("carol"), {str(w.general): 1, str(side): 1})
        self.b.rpc("read.mark", {"channel_id": side, "user_id": w.carol, "last_read_msg": m3["id"]}, user="carol")
        self.b.rpc("read.mark", {"channel_id": w.general, "last_read_msg": m2["id"]}, user="carol")
        self.assertEqual(self.counts("carol"), {str(w.general): 0, str(side): 0})
        # The cursor never moves back.
        back = self.b.rpc("read.mark", {"channel_id": w.general, "last_read_msg": m1["id"]}, user="carol")
        self.assertEqual(back["last_read_msg"], m2["id"])
        self.assertEqual(self.counts("carol")[str(w.general)], 0)
        # A deleted message is no longer unread.
        self.b.rpc("message.delete", {"id": m2["id"]}, user="bob")
        self.assertEqual(self.counts("dave")[str(w.general)], 2)

    def test_bad_marks(self):
        w = self.w
        side = w.channel("side", creator="bob")
        elsewhere = w.send("bob", side, "elsewhere")
        self.assertRpcError(INVALID_PARAMS, "read.mark", {"channel_id": w.general, "last_read_msg": elsewhere["id"]},
                            user="carol", contains=f"message {elsewhere['id']} is not in channel {w.general}")
        self.assertRpcError(INVALID_PARAMS, "read.mark", {"channel_id": w.general, "last_read_msg": 4040},
                            user="carol", contains="message 4040 not found")
        self.assertRpcError(INVALID_PARAMS, "read.unread_counts", {"workspace_id": 4040}, user="carol",
                            contains="workspace 4040 not found")


class MentionTest(BackendTest):
    def mentions(self, who, **params):
        return self.b.rpc("mention.list", params, user=who)

    def test_names_aliases_and_emails_are_recognised(self):
        w = self.w
        cases = [
            ("hey @bob, look", {w.bob}),
            ("@Carol Castillo please review", {w.carol}),
            ("thanks @dave@example.com!", {w.dave}),
            ("(@BOB) and @carol.", {w.bob, w.carol}),
            ("mail me at me@bob or @bobby or @bob_x or @carol.c", set()),
            ("@alice talks to herself", set()),
            ("`@bob` @@dave", {w.bob, w.dave}),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                msg = w.send("alice", w.general, text)
                got = set()
                for who in ("bob", "carol", "dave", "alice"):
                    if any(m["message_id"] == msg["id"] for m in self.mentions(who)):
                        got.add(w.ids[who])
                self.assertEqual(got, expected)

    def test_mention_record_and_read_state(self):
        w = self.w
        msg = w.send("alice", w.general, "@bob first")
        w.send("carol", w.general, "@bob second")
        listed = self.mentions("bob")
        self.assertEqual(len(listed), 2)
        first = listed[1]
        self.assertEqual((first["message_id"], first["channel_id"], first["sender_id"], first["sender_name"],
                          first["content"], first["user_id"], first["is_read"], first["channel_name"]),
                         (msg["id"], w.general, w.alice, "Alice Andersen", "@bob first", w.bob, False, "general"))
        self.assertEqual(first["data"], {"sender_id": w.alice, "channel_id": w.general, "content": "@bob first",
                                         "message_id": msg["id"]})
        self.assertEqual(self.b.rpc("mention.mark_read", {"mention_id": first["id"]}, user="bob"), {"updated": 1})
        self.assertEqual([m["id"] for m in self.mentions("bob", unread_only=True)], [listed[0]["id"]])
        self.assertRpcError(FORBIDDEN, "mention.mark_read", {"mention_id": listed[0]["id"]}, user="carol")
        self.assertEqual(self.b.rpc("mention.mark_read", {"user_id": w.bob}, user="bob"), {"updated": 1})
        self.assertEqual(self.mentions("bob", unread_only=True), [])
        self.assertEqual(len(self.mentions("bob", limit=1)), 1)
        self.assertRpcError(INVALID_PARAMS, "mention.mark_read", {"mention_id": 999}, user="bob",
                            contains="mention 999 not found")

    def test_only_users_who_can_see_the_channel_are_mentioned(self):
        w = self.w
        room = w.channel("room", creator="alice", members=["bob"], private=True)
        w.send("alice", room, "@bob and @carol")
        self.assertEqual(len(self.mentions("bob")), 1)
        self.assertEqual(self.mentions("carol"), [])

    def test_edits_mention_newly_named_users_once(self):
        w = self.w
        msg = w.send("alice", w.general, "@bob hi")
        self.b.rpc("message.update", {"id": msg["id"], "content": "@bob hi @carol"}, user="alice")
        self.assertEqual((len(self.mentions("bob")), len(self.mentions("carol"))), (1, 1))
        self.b.rpc("message.delete", {"id": msg["id"]}, user="alice")
        self.assertEqual(self.mentions("bob"), [])

    def test_the_unread_list_is_not_cut_at_the_history_page(self):
        w = self.w
        for i in range(120):
            w.send("alice", w.general, f"@bob ping {i}")
        self.assertEqual(len(self.mentions("bob", unread_only=True)), 120)
        self.assertEqual(len(self.mentions("bob")), 50)
        self.assertEqual(len(self.mentions("bob", unread_only=True, limit=7)), 7)
