"""Workspaces, channels and channel members."""

from backend import FORBIDDEN, INVALID_PARAMS, BackendTest


class WorkspaceTest(BackendTest):
    def test_create_makes_the_creator_a_member(self):
        ws = self.b.rpc("workspace.create", {"name": " Bob's Place ", "description": "mine"}, user="bob")
        self.assertEqual((ws["name"], ws["description"], ws["created_by"], ws["member_count"]),
                         ("Bob's Place", "mine", self.w.bob, 1))
        self.assertEqual(self.b.rpc("workspace.get", {"id": ws["id"]}, user="bob"), ws)

    def test_list_shows_own_workspaces_and_everything_to_admins(self):
        bobs = self.b.rpc("workspace.create", {"name": "Side project"}, user="bob")["id"]
        self.assertEqual([w["id"] for w in self.b.rpc("workspace.list", user="bob")], [self.w.ws, bobs])
        self.assertEqual([w["id"] for w in self.b.rpc("workspace.list", user="carol")], [self.w.ws])
        self.assertEqual([w["id"] for w in self.b.rpc("workspace.list", user="alice")], [self.w.ws, bobs])
        # Being added to a channel of the workspace makes it show up.
        chan = self.b.rpc("channel.create", {"workspace_id": bobs, "name": "open"}, user="bob")["id"]
        self.b.rpc("channel.member.add", {"channel_id": chan, "user_id": self.w.carol}, user="bob")
        self.assertEqual([w["id"] for w in self.b.rpc("workspace.list", user="carol")], [self.w.ws, bobs])

    def test_update_and_delete_need_the_creator_or_a_right(self):
        ws = self.b.rpc("workspace.create", {"name": "Bob's"}, user="bob")["id"]
        for method, params in (("workspace.update", {"id": ws, "name": "Carol's"}), ("workspace.delete", {"id": ws})):
            with self.subTest(method=method):
                self.assertRpcError(FORBIDDEN, method, params, user="carol", contains="'workspace_manage' right")
        self.assertEqual(self.b.rpc("workspace.update", {"id": ws, "name": "Renamed", "description": "d"},
                                    user="bob")["name"], "Renamed")
        self.assertEqual(self.b.rpc("workspace.update", {"id": ws, "description": "by admin"}, user="alice")["name"],
                         "Renamed")

    def test_delete_takes_channels_messages_documents_and_canvases_along(self):
        w = self.w
        msg = w.send("bob", w.general, "hello")
        doc = self.b.rpc("document.create", {"workspace_id": w.ws, "title": "Doc"}, user="alice")["id"]
        canvas = self.b.rpc("canvas.create", {"workspace_id": w.ws}, user="alice")["id"]
        self.assertEqual(self.b.rpc("workspace.delete", {"id": w.ws}, user="alice"), {"deleted": True, "id": w.ws})
        for method, params, what in (("channel.get", {"id": w.general}, f"channel {w.general}"),
                                     ("message.get", {"id": msg["id"]}, f"message {msg['id']}"),
                                     ("document.get", {"id": doc}, f"document {doc}"),
                                     ("canvas.get", {"id": canvas}, f"canvas {canvas}"),
                                     ("workspace.get", {"id": w.ws}, f"workspace {w.ws}")):
            with self.subTest(method=method):
                self.assertRpcError(INVALID_PARAMS, method, params, user="alice", contains=what + " not found")

    def test_bad_names(self):
        for name, reason in (("", "must not be empty"), ("   ", "must not be empty"),
                             ("w" * 81, "at most 80 characters")):
            with self.subTest(name=name):
                self.assertRpcError(INVALID_PARAMS, "workspace.create", {"name": name}, user="bob", contains=reason)


class ChannelTest(BackendTest):
    def test_channel_names_follow_the_slug_rule(self):
        for name in ("General", "-dash", "two words", "ümlaut", "a" * 81, "dot.ted"):
            with self.subTest(name=name):
                self.assertRpcError(INVALID_PARAMS, "channel.create", {"workspace_id": self.w.ws, "name": name},
                                    user="bob")
        for name in ("dev_ops-2", "9lives", "x"):
            with self.subTest(name=name):
                self.assertEqual(self.b.rpc("channel.create", {"workspace_id": self.w.ws, "name": name},
                                            user="bob")["name"], name)

    def test_kinds(self):
        w = self.w
        cases = [
            ({"name": "plain"}, "channel", False, False),
            ({"name": "secret", "is_private": True}, "channel", True, False),
            ({"name": "Carol Castillo", "kind": "dm", "is_private": False}, "dm", True, True),
            ({"name": "Three Of Us", "kind": "group"}, "group_dm", True, True),
            ({"name": "Team chat", "kind": "group_dm"}, "group_dm", True, True),
        ]
        for params, kind, private, has_members in cases:
            with self.subTest(params=params):
                ch = self.b.rpc("channel.create", dict(params, workspace_id=w.ws, members=[w.carol]), user="bob")
                self.assertEqual((ch["kind"], ch["is_private"], "members" in ch), (kind, private, has_members))
                self.assertEqual(ch["created_by"], w.bob)
                self.assertEqual(ch["member_count"], 2)
                if has_members:
                    self.assertEqual(ch["members"], [w.bob, w.carol])
        self.assertRpcError(INVALID_PARAMS, "channel.create", {"workspace_id": w.ws, "name": "x", "kind": "forum"},
                            user="bob", contains="parameter 'kind' must be one of")
        self.assertRpcError(INVALID_PARAMS, "channel.create", {"workspace_id": 999, "name": "x"}, user="bob",
                            contains="workspace 999 not found")

    def test_list_filters(self):
        w = self.w
        public = w.channel("public", creator="bob")
        private_bob = w.channel("bobs-room", creator="bob", private=True)
        private_carol = w.channel("carols-room", creator="carol", members=["dave"], private=True)
        dm = self.b.rpc("channel.create", {"workspace_id": w.ws, "name": "Dave", "kind": "dm",
                                           "members": [w.dave]}, user="bob")["id"]
        archived = w.channel("old", creator="bob")
        self.b.rpc("channel.archive", {"id": archived}, user="bob")

        def ids(params, who):
            return [c["id"] for c in self.b.rpc("channel.list", dict(params, workspace_id=w.ws), user=who)]

        self.assertEqual(ids({}, "bob"), [w.general, public, private_bob, dm, archived])
        self.assertEqual(ids({"member_of": w.bob}, "bob"), [w.general, public, private_bob, dm])
        self.assertEqual(ids({"member_of": w.bob, "include_archived": True}, "bob"),
                         [w.general, public, private_bob, dm, archived])
        self.assertEqual(ids({"include_archived": False}, "bob"), [w.general, public, private_bob, dm])
        self.assertEqual(ids({}, "dave"), [w.general, public, private_carol, dm, archived])
        self.assertEqual(ids({}, "alice"), [w.general, public, private_bob, private_carol, dm, archived])

    def test_private_channels_are_closed_to_outsiders(self):
        w = self.w
        room = w.channel("room", creator="bob", members=["carol"], private=True)
        for method, params in (("channel.get", {"id": room}), ("channel.member.list", {"channel_id": room}),
                               ("message.list", {"channel_id": room}), ("thread.list", {"channel_id": room}),
                               ("message.send", {"channel_id": room, "content": "let me in"})):
            with self.subTest(method=method):
                self.assertRpcError(FORBIDDEN, method, params, user="dave", contains=f"private channel {room}")
        self.assertEqual(self.b.rpc("channel.get", {"id": room}, user="carol")["name"], "room")

    def test_update_archive_and_delete_need_an_owner_or_a_right(self):
        w = self.w
        ch = w.channel("team", creator="bob", members=["carol"])
        for method, params in (("channel.update", {"id": ch, "name": "x"}), ("channel.archive", {"id": ch}),
                               ("channel.delete", {"id": ch})):
            with self.subTest(method=method):
                self.assertRpcError(FORBIDDEN, method, params, user="carol", contains="channel_manage")
        updated = self.b.rpc("channel.update", {"id": ch, "name": "team-2", "description": "about",
                                                "is_private": True}, user="bob")
        self.assertEqual((updated["name"], updated["description"], updated["is_private"]), ("team-2", "about", True))
        self.assertRpcError(INVALID_PARAMS, "channel.update", {"id": ch, "name": "Bad Name"}, user="bob")

        archived = self.b.rpc("channel.archive", {"id": ch}, user="bob")
        self.assertTrue(archived["is_archived"])
        self.assertIsNotNone(archived["archived_at"])
        self.assertRpcError(INVALID_PARAMS, "channel.archive", {"id": ch}, user="bob", contains="already archived")
        self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": ch, "content": "late"}, user="bob",
                            contains=f"channel {ch} is archived")
        self.assertIsNone(self.b.rpc("channel.unarchive", {"id": ch}, user="bob")["archived_at"])
        self.assertRpcError(INVALID_PARAMS, "channel.unarchive", {"id": ch}, user="bob", contains="is not archived")
        self.assertEqual(self.b.rpc("channel.delete", {"id": ch}, user="alice"), {"deleted": True, "id": ch})
        self.assertRpcError(INVALID_PARAMS, "channel.get", {"id": ch}, user="bob", contains=f"channel {ch} not found")


class ChannelMemberTest(BackendTest):
    def members(self, channel, who="alice"):
        return {m["user_id"]: m["role"] for m in self.b.rpc("channel.member.list", {"channel_id": channel}, user=who)}

    def test_creator_owns_and_members_are_listed(self):
        ch = self.w.channel("team", creator="bob", members=["carol"])
        self.assertEqual(self.members(ch), {self.w.bob: "owner", self.w.carol: "member"})
        listed = self.b.rpc("channel.member.list", {"channel_id": ch}, user="bob")
        self.assertEqual([m["name"] for m in listed], ["Bob Brennan", "Carol Castillo"])

    def test_who_may_add_whom(self):
        w = self.w
        public = w.channel("public", creator="bob")
        private = w.channel("private", creator="bob", members=["carol"], private=True)
        cases = [
            ("dave joins a public channel", public, w.dave, "dave", None),
            ("dave joins a private channel", private, w.dave, "dave", FORBIDDEN),
            ("a member adds someone to a private channel", private, w.dave, "carol", None),
            ("the newly added member adds another", private, w.alice, "dave", None),
        ]
        for label, channel, target, who, error in cases:
            with self.subTest(label):
                params = {"channel_id": channel, "user_id": target}
                if error:
                    self.assertRpcError(error, "channel.member.add", params, user=who)
                else:
                    self.assertTrue(self.b.rpc("channel.member.add", params, user=who)["added"])
        again = self.b.rpc("channel.member.add", {"channel_id": public, "user_id": w.dave}, user="dave")
        self.assertEqual((again["added"], again["role"]), (False, "member"))
        self.assertRpcError(FORBIDDEN, "channel.member.add",
                            {"channel_id": public, "user_id": w.carol, "role": "owner"}, user="dave",
                            contains="only an owner")
        self.assertEqual(self.b.rpc("channel.member.add", {"channel_id": public, "user_id": w.carol, "role": "admin"},
                                    user="bob")["role"], "admin")
        self.assertRpcError(INVALID_PARAMS, "channel.member.add", {"channel_id": public, "user_id": 424242},
                            user="bob", contains="user 424242 not found")

    def test_outsider_cannot_add_to_private_channel(self):
        private = self.w.channel("private", creator="bob", private=True)
        self.assertRpcError(FORBIDDEN, "channel.member.add", {"channel_id": private, "user_id": self.w.carol},
                            user="dave", contains="may not add")
        self.assertEqual(self.members(private), {self.w.bob: "owner"})

    def test_who_may_remove_whom(self):
        w = self.w
        public = w.channel("public", creator="bob", members=["carol", "dave"])
        private = w.channel("private", creator="bob", members=["carol", "dave"], private=True)
        self.assertRpcError(FORBIDDEN, "channel.member.remove", {"channel_id": public, "user_id": w.dave},
                            user="carol", contains="may not remove")
        self.b.rpc("channel.member.remove", {"channel_id": public, "user_id": w.carol, "caller_id": w.carol},
                   user="carol")
        self.b.rpc("channel.member.remove", {"channel_id": private, "user_id": w.dave, "caller_id": w.carol},
                   user="carol")
        self.b.rpc("channel.member.remove", {"channel_id": public, "user_id": w.dave}, user="bob")
        self.assertEqual(self.members(public), {w.bob: "owner"})
        self.assertEqual(self.members(private), {w.bob: "owner", w.carol: "member"})
        self.assertRpcError(INVALID_PARAMS, "channel.member.remove", {"channel_id": public, "user_id": w.dave},
                            user="bob", contains=f"user {w.dave} is not a member of channel {public}")

    def test_find_dm(self):
        w = self.w
        self.assertIsNone(self.b.rpc("channel.find_dm", {"user_a": w.bob, "user_b": w.carol}, user="bob"))
        dm = self.b.rpc("channel.create", {"workspace_id": w.ws, "name": "Carol Castillo", "kind": "dm",
                                           "is_private": True}, user="bob")["id"]
        self.b.rpc("channel.member.add", {"channel_id": dm, "user_id": w.bob, "role": "member"}, user="bob")
        self.b.rpc("channel.member.add", {"channel_id": dm, "user_id": w.carol, "role": "member"}, user="bob")
        for a, b in ((w.bob, w.carol), (w.carol, w.bob)):
            with self.subTest(a=a, b=b):
                self.assertEqual(self.b.rpc("channel.find_dm", {"user_a": a, "user_b": b}, user="carol")["id"], dm)
        self.assertIsNone(self.b.rpc("channel.find_dm", {"user_a": w.bob, "user_b": w.dave}, user="bob"))
        # A group conversation holding the same two users is not their direct message.
        self.b.rpc("channel.create", {"workspace_id": w.ws, "name": "Trio", "kind": "dm",
                                      "members": [w.dave, w.carol]}, user="alice")
        self.assertIsNone(self.b.rpc("channel.find_dm", {"user_a": w.alice, "user_b": w.dave}, user="alice"))
        self.assertRpcError(FORBIDDEN, "channel.find_dm", {"user_a": w.bob, "user_b": w.carol}, user="dave")
