"""Users and identity: user.*, the chat client's user directory, who a request acts as."""

import re

from backend import (FORBIDDEN, INVALID_PARAMS, UNAUTHENTICATED, Backend, BackendTest, World)


class UserRecordsTest(BackendTest):
    def test_create_get_update_and_list(self):
        user = self.b.rpc("user.create", {"name": "  Erin Ek  ", "email": "erin@example.com", "alias": "erin"},
                          user="alice")
        self.assertEqual(user["name"], "Erin Ek")
        self.assertEqual((user["email"], user["alias"], user["status"]), ("erin@example.com", "erin", "offline"))
        self.assertEqual(self.b.rpc("user.get", {"id": user["id"]}, user="bob"), user)

        updated = self.b.rpc("user.update", {"id": user["id"], "name": "Erin E.", "status": "dnd",
                                             "status_text": "focus time", "email": ""}, user="erin")
        self.assertEqual((updated["name"], updated["status"], updated["status_text"], updated["email"]),
                         ("Erin E.", "dnd", "focus time", None))
        self.assertIsNotNone(updated["updated_at"])

        names = [u["name"] for u in self.b.rpc("user.list", user="bob")]
        self.assertEqual(names, ["Alice Andersen", "Bob Brennan", "Carol Castillo", "Dave Dubois", "Erin E."])
        in_ws = [u["id"] for u in self.b.rpc("user.list", {"workspace_id": self.w.ws}, user="bob")]
        self.assertEqual(in_ws, [self.w.alice, self.w.bob, self.w.carol, self.w.dave])

    def test_bad_fields_are_refused_with_the_reason(self):
        cases = [
            ({"name": "   "}, "name must not be empty"),
            ({"name": "x" * 81}, "at most 80 characters"),
            ({"name": "Tab\tName"}, "control characters"),
            ({"name": "Eve", "email": "not-an-address"}, "is not an e-mail address"),
            ({"name": "Eve", "email": "a@b@c"}, "is not an e-mail address"),
            ({"name": "Eve", "alias": "two words"}, "may hold only letters"),
            ({"name": "Eve", "alias": "-dash"}, "may hold only letters"),
            ({"name": "Eve", "email": "ALICE@example.com"}, "a user with e-mail 'ALICE@example.com' already exists"),
            ({"name": "Eve", "alias": "Bob"}, "a user with alias 'Bob' already exists"),
            ({"name": "Eve", "status": "sleeping"}, "parameter 'status' must be one of"),
            ({"email": "eve@example.com"}, "missing parameter 'name'"),
        ]
        for params, reason in cases:
            with self.subTest(params=params):
                self.assertRpcError(INVALID_PARAMS, "user.create", params, user="alice", contains=reason)
        self.assertEqual(len(self.b.rpc("user.list", user="alice")), 4)

    def test_update_keeps_uniqueness_but_allows_own_values(self):
        self.b.rpc("user.update", {"id": self.w.bob, "alias": "BOB", "email": "bob@example.com"}, user="bob")
        self.assertRpcError(INVALID_PARAMS, "user.update", {"id": self.w.bob, "alias": "carol"}, user="alice",
                            contains="already exists")

    def test_delete_ends_memberships_and_frees_the_identity(self):
        self.assertEqual(self.b.rpc("user.delete", {"id": self.w.dave}, user="alice"), {"deleted": True, "id": self.w.dave})
        self.assertNotIn(self.w.dave, [u["id"] for u in self.b.rpc("user.list", user="alice")])
        members = [m["user_id"] for m in self.b.rpc("channel.member.list", {"channel_id": self.w.general}, user="alice")]
        self.assertNotIn(self.w.dave, members)
        self.assertRpcError(INVALID_PARAMS, "user.get", {"id": self.w.dave}, user="alice",
                            contains=f"user {self.w.dave} not found")
        self.assertFalse(self.b.rpc("user.me", user="dave")["authenticated"])
        # The alias is free again.
        again = self.b.rpc("user.create", {"name": "Dave Again", "alias": "dave"}, user="alice")
        self.assertNotEqual(again["id"], self.w.dave)

    def test_directory_and_federated_claims(self):
        available = self.b.rpc("cordyl.users.available", user="bob")["users"]
        self.assertEqual(len(available), 4)
        self.assertTrue(all(u["local"] is True for u in available))

        existing = self.b.rpc("cordyl.users.claim_federated", {"username": "CAROL"}, user="bob")
        self.assertEqual((existing["id"], existing["created"]), (self.w.carol, False))
        self.assertRpcError(FORBIDDEN, "cordyl.users.claim_federated", {"username": "frank@corp.example"},
                            user="bob", contains="may not create user 'frank@corp.example'")
        claimed = self.b.rpc("cordyl.users.claim_federated", {"username": "frank@corp.example"}, user="alice")
        self.assertTrue(claimed["created"])
        self.assertEqual((claimed["email"], claimed["name"]), ("frank@corp.example", "frank"))
        me = self.b.rpc("user.me", user="frank@corp.example")
        self.assertEqual(me["user"]["id"], claimed["id"])
        twice = self.b.rpc("cordyl.users.claim_federated", {"username": "frank@corp.example"}, user="bob")
        self.assertEqual((twice["id"], twice["created"]), (claimed["id"], False))


class UserDirectoryTest(BackendTest):
    """A front proxy's directory given with --user-directory."""

    ENTRIES = [
        {"name": "Frank Fisher", "alias": "frank", "email": "frank@corp.example"},
        {"name": "Grace Gale", "email": "grace@corp.example"},
        {"name": "Carol From Directory", "alias": "carol"},
    ]

    def setUp(self):
        import json
        import os
        import tempfile
        fd, path = tempfile.mkstemp(suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump(self.ENTRIES, f)
        self.addCleanup(os.unlink, path)
        self.args = ("--user-directory", path)
        super().setUp()

    def available(self):
        return self.b.rpc("cordyl.users.available", user="bob")["users"]

    def test_directory_users_are_offered_until_claimed(self):
        users = self.available()
        remote = [u for u in users if u["local"] is False]
        # carol has a local record already: only the two others come from the directory.
        self.assertEqual([(u["id"], u["name"]) for u in remote], [(None, "Frank Fisher"), (None, "Grace Gale")])
        self.assertEqual([u["id"] for u in users if u["local"]], [self.w.alice, self.w.bob, self.w.carol, self.w.dave])

        # Any identified user may claim a directory user; the first claim creates it.
        for username, created in (("frank", True), ("FRANK@corp.example", False)):
            with self.subTest(username=username):
                claimed = self.b.rpc("cordyl.users.claim_federated", {"username": username}, user="bob")
                self.assertEqual((claimed["name"], claimed["alias"], claimed["email"], claimed["created"]),
                                 ("Frank Fisher", "frank", "frank@corp.example", created))
        frank = [u for u in self.available() if u["name"] == "Frank Fisher"]
        self.assertEqual(len(frank), 1)
        self.assertTrue(frank[0]["local"])
        self.assertIsInstance(frank[0]["id"], int)
        # Names outside the directory still need the admin right.
        self.assertRpcError(FORBIDDEN, "cordyl.users.claim_federated", {"username": "mallory"}, user="bob",
                            contains="may not create user 'mallory'")

    def test_a_broken_directory_stops_the_start(self):
        import os
        import tempfile
        for text, reason in (("{}", "not a JSON array"), ('[{"name": "No Handle"}]', "neither alias nor email"),
                             ('[{"alias": "x"}]', "no name")):
            with self.subTest(text=text):
                fd, path = tempfile.mkstemp(suffix=".json")
                with os.fdopen(fd, "w") as f:
                    f.write(text)
                self.addCleanup(os.unlink, path)
                other = Backend(args=("--user-directory", path))
                self.addCleanup(other.cleanup)
                with self.assertRaises(AssertionError) as caught:
                    other.start()
                other.log.close()
                self.assertIn(reason, str(caught.exception))


class IdentityTest(BackendTest):
    def test_user_me_resolves_alias_or_email(self):
        for identity in ("bob", "BOB", "bob@example.com"):
            with self.subTest(identity=identity):
                me = self.b.rpc("user.me", user=identity)
                self.assertTrue(me["authenticated"])
                self.assertEqual(me["user"]["id"], self.w.bob)
                self.assertEqual(me["identity"], identity)
        for identity in (None, "zed"):
            with self.subTest(identity=identity):
                me = self.b.rpc("user.me", user=identity)
                self.assertEqual((me["authenticated"], me["user"], me["dev_mode"]), (False, None, False))

    def test_requests_without_identity_are_refused_except_the_open_methods(self):
        refused = [
            ("workspace.list", {}), ("user.list", {}), ("channel.list", {"workspace_id": self.w.ws}),
            ("message.send", {"channel_id": self.w.general, "user_id": self.w.bob, "content": "hi"}),
            ("rpc.discover", {}), ("system.metrics", {}),
            ("typing.relay", {"caller_id": self.w.bob, "channel_id": self.w.general, "kind": "start"}),
            ("presence.mark_connection", {"caller_id": self.w.bob, "user_id": self.w.bob, "online": True}),
        ]
        for method, params in refused:
            with self.subTest(method=method):
                self.assertRpcError(UNAUTHENTICATED, method, params, contains="X-Olve-User")
        for method in ("user.me", "system.ping", "rpc.health"):
            with self.subTest(method=method):
                self.b.rpc(method)
        # Nothing was written by the refused calls.
        self.assertEqual(len(self.b.rpc("message.list", {"channel_id": self.w.general}, user="bob")), 0)

    def test_unknown_identity_is_refused_but_may_register_itself(self):
        self.assertRpcError(UNAUTHENTICATED, "workspace.list", {}, user="zed",
                            contains="unknown user 'zed'")
        self.assertRpcError(FORBIDDEN, "user.create", {"name": "Mallory", "alias": "mallory"}, user="zed",
                            contains="may only register itself")
        self.assertRpcError(UNAUTHENTICATED, "user.create", {"name": "Nobody", "alias": "nobody"})
        zed = self.b.rpc("user.create", {"name": "Zed", "alias": "zed"}, user="zed")
        self.assertEqual(self.b.rpc("user.me", user="zed")["user"]["id"], zed["id"])

    def test_callers_cannot_act_as_another_user(self):
        w = self.w
        pinned = w.send("alice", w.general, "hello")
        cases = [
            ("message.send", {"channel_id": w.general, "user_id": w.carol, "content": "spoof"}),
            ("message.toggle_react", {"message_id": pinned["id"], "user_id": w.carol, "emoji": "👍"}),
            ("read.mark", {"channel_id": w.general, "user_id": w.carol, "last_read_msg": pinned["id"]}),
            ("read.unread_counts", {"workspace_id": w.ws, "user_id": w.carol}),
            ("mention.list", {"user_id": w.carol}),
            ("mention.mark_read", {"user_id": w.carol}),
            ("channel.list", {"workspace_id": w.ws, "member_of": w.carol}),
            ("typing.relay", {"caller_id": w.carol, "channel_id": w.general, "kind": "start"}),
            ("presence.mark_connection", {"caller_id": w.carol, "user_id": w.carol, "online": True}),
            ("presence.mark_connection", {"user_id": w.carol, "online": True}),
            ("channel.member.remove", {"channel_id": w.general, "user_id": w.carol, "caller_id": w.carol}),
            ("canvas.create", {"workspace_id": w.ws, "created_by": w.carol}),
        ]
        for method, params in cases:
            with self.subTest(method=method, params=params):
                self.assertRpcError(FORBIDDEN, method, params, user="bob")
        texts = [m["content"] for m in self.b.rpc("message.list", {"channel_id": w.general}, user="bob")]
        self.assertEqual(texts, ["hello"])

    def test_naming_oneself_in_the_parameters_is_fine(self):
        w = self.w
        msg = self.b.rpc("message.send", {"channel_id": w.general, "user_id": w.bob, "content": "me"}, user="bob")
        self.assertEqual(msg["user_id"], w.bob)
        no_id = self.b.rpc("message.send", {"channel_id": w.general, "content": "implicit"}, user="bob")
        self.assertEqual(no_id["user_id"], w.bob)

    def test_admin_may_post_as_another_user(self):
        msg = self.b.rpc("message.send", {"channel_id": self.w.general, "user_id": self.w.carol, "content": "x"},
                         user="alice")
        self.assertEqual(msg["user_id"], self.w.carol)

    def test_only_the_author_or_an_admin_edits_or_deletes(self):
        w = self.w
        bobs = w.send("bob", w.general, "bob's text")
        for method, params in (("message.update", {"id": bobs["id"], "content": "changed"}),
                               ("message.delete", {"id": bobs["id"]})):
            with self.subTest(method=method):
                self.assertRpcError(FORBIDDEN, method, params, user="carol",
                                    contains="only its author or the admin right")
        self.assertEqual(self.b.rpc("message.get", {"id": bobs["id"]}, user="carol")["content"], "bob's text")
        self.assertEqual(self.b.rpc("message.update", {"id": bobs["id"], "content": "mine"}, user="bob")["content"],
                         "mine")
        self.b.rpc("message.delete", {"id": bobs["id"]}, user="alice")
        self.assertEqual(self.b.rpc("message.list", {"channel_id": w.general}, user="bob"), [])

    def test_user_management_needs_the_admin_right_once_an_admin_exists(self):
        self.assertRpcError(FORBIDDEN, "user.create", {"name": "Gus", "alias": "gus"}, user="bob",
                            contains="'admin' right")
        self.assertRpcError(FORBIDDEN, "user.update", {"id": self.w.carol, "name": "C"}, user="bob")
        self.assertRpcError(FORBIDDEN, "user.delete", {"id": self.w.carol}, user="bob")
        self.b.rpc("user.update", {"id": self.w.bob, "status_text": "on leave"}, user="bob")
        self.b.rpc("user.update", {"id": self.w.carol, "name": "Carol C."}, user="alice")
        self.b.rpc("user.create", {"name": "Gus", "alias": "gus"}, user="alice")

    def test_non_development_start_has_no_dev_warning(self):
        self.assertNotIn("DEV mode", self.b.log_text())


class FirstUsersTest(BackendTest):
    """Before anybody holds the admin right, any known user may set users up."""

    with_admin = False

    def test_bootstrap_then_locked(self):
        self.b.rpc("user.create", {"name": "Gus", "alias": "gus"}, user="bob")
        group = self.b.rpc("group.create", {"name": "Admins"}, user="bob")["id"]
        self.b.rpc("group.member.add", {"group_id": group, "member_id": self.w.bob}, user="bob")
        self.b.rpc("group.rights.set", {"group_id": group, "rights": [{"right": "admin"}]}, user="bob")
        self.assertRpcError(FORBIDDEN, "user.create", {"name": "Hal", "alias": "hal"}, user="carol")
        self.b.rpc("user.create", {"name": "Hal", "alias": "hal"}, user="bob")


class TrustedRelaysTest(BackendTest):
    """--trust-ui-relays: the UI server's presence and typing calls carry no identity."""

    args = ("--trust-ui-relays",)

    def test_relays_act_as_their_caller_id_and_nothing_else_opens(self):
        w = self.w
        stream = self.b.subscribe()
        envs = w.published(stream, lambda: (
            self.b.rpc("presence.mark_connection", {"caller_id": w.bob, "user_id": w.bob, "online": True}),
            self.b.rpc("typing.relay", {"caller_id": w.bob, "channel_id": w.general, "kind": "start",
                                        "user_name": "Bob"})))
        self.assertEqual([(e["event"]["type"], e["event"]["user_id"]) for e in envs],
                         [("presence.update", w.bob), ("typing.start", w.bob)])
        self.assertRpcError(INVALID_PARAMS, "typing.relay", {"channel_id": w.general, "kind": "stop"},
                            contains="missing parameter 'caller_id'")
        self.assertRpcError(UNAUTHENTICATED, "message.send",
                            {"channel_id": w.general, "user_id": w.bob, "content": "no"})
        # With an identity the usual rule holds.
        self.assertRpcError(FORBIDDEN, "typing.relay", {"caller_id": w.carol, "channel_id": w.general,
                                                        "kind": "start"}, user="bob")
        self.assertIn("accepted without identity (--trust-ui-relays)", self.b.log_text())


class DevModeTest(BackendTest):
    dev = True

    def test_start_up_warns(self):
        lines = [l for l in self.b.log_text().splitlines() if "DEV mode" in l]
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^\S+Z  WARN olve_assistance_server: DEV mode")

    def test_parameters_name_the_acting_user_without_identity(self):
        w = self.w
        msg = self.b.rpc("message.send", {"channel_id": w.general, "user_id": w.carol, "content": "trusted"})
        self.assertEqual(msg["user_id"], w.carol)
        self.assertEqual(self.b.rpc("user.me"), {"authenticated": False, "dev_mode": True, "identity": None,
                                                 "user": None})
        self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": w.general, "content": "who?"},
                            contains="missing parameter 'user_id'")
        self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": w.general, "user_id": 999,
                                                             "content": "ghost"}, contains="user 999 not found")
        # Without identity the dashboard's calls go through, including edits of anyone's message.
        self.b.rpc("message.update", {"id": msg["id"], "content": "edited by the dashboard"})
        self.b.rpc("user.create", {"name": "Ivy", "email": "ivy@example.com"})

    def test_identity_still_binds_when_present(self):
        self.assertRpcError(FORBIDDEN, "message.send",
                            {"channel_id": self.w.general, "user_id": self.w.carol, "content": "spoof"}, user="bob",
                            contains=f"cannot act as user {self.w.carol}")

    def test_unknown_identity_counts_as_none(self):
        msg = self.b.rpc("message.send", {"channel_id": self.w.general, "user_id": self.w.dave, "content": "x"},
                         user="stranger")
        self.assertEqual(msg["user_id"], self.w.dave)
