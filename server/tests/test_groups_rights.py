"""Groups, group members and rights, and what the rights allow."""

from backend import FORBIDDEN, INVALID_PARAMS, BackendTest


class GroupTest(BackendTest):
    def test_lifecycle(self):
        w = self.w
        other_ws = self.b.rpc("workspace.create", {"name": "Other"}, user="alice")["id"]
        group = self.b.rpc("group.create", {"name": "Design", "description": "UI people", "workspace_ids": [w.ws]},
                           user="alice")
        self.assertEqual((group["name"], group["description"], group["workspace_ids"], group["member_count"]),
                         ("Design", "UI people", [w.ws], 0))
        glob = self.b.rpc("group.create", {"name": "Everyone"}, user="alice")
        self.assertEqual(glob["workspace_ids"], [])
        self.assertEqual(self.b.rpc("group.get", {"id": group["id"]}, user="bob"), group)

        def names(**params):
            return [g["name"] for g in self.b.rpc("group.list", params, user="bob")]

        self.assertEqual(names(), ["Administrators", "Design", "Everyone"])
        self.assertEqual(names(workspace_id=w.ws), ["Administrators", "Design", "Everyone"])
        self.assertEqual(names(workspace_id=other_ws), ["Administrators", "Everyone"])
        self.assertEqual(names(query="ui PEOPLE"), ["Design"])

        updated = self.b.rpc("group.update", {"id": group["id"], "name": "Design Team", "workspace_ids": []},
                             user="alice")
        self.assertEqual((updated["name"], updated["workspace_ids"]), ("Design Team", []))
        self.assertRpcError(INVALID_PARAMS, "group.create", {"name": "design team"}, user="alice",
                            contains="a group named 'design team' already exists")
        self.assertRpcError(INVALID_PARAMS, "group.create", {"name": "X", "workspace_ids": [404]}, user="alice",
                            contains="workspace 404 not found")
        self.assertEqual(self.b.rpc("group.delete", {"id": group["id"]}, user="alice"),
                         {"deleted": True, "id": group["id"]})
        self.assertRpcError(INVALID_PARAMS, "group.get", {"id": group["id"]}, user="alice",
                            contains=f"group {group['id']} not found")

    def test_members_nesting_and_resolution(self):
        w = self.w
        outer = self.b.rpc("group.create", {"name": "Outer"}, user="alice")["id"]
        inner = self.b.rpc("group.create", {"name": "Inner"}, user="alice")["id"]
        innermost = self.b.rpc("group.create", {"name": "Innermost"}, user="alice")["id"]
        add = lambda g, m, t="user": self.b.rpc("group.member.add", {"group_id": g, "member_id": m, "member_type": t},
                                                user="alice")
        self.assertTrue(add(outer, w.bob)["added"])
        self.assertFalse(add(outer, w.bob)["added"])
        add(outer, inner, "group")
        add(inner, w.carol)
        add(inner, innermost, "group")
        add(innermost, w.dave)
        add(innermost, w.bob)
        # The dashboard sends the selected option's value as text.
        self.assertTrue(self.b.rpc("group.member.add", {"group_id": innermost, "member_id": str(w.alice),
                                                        "member_type": "user"}, user="alice")["added"])

        members = self.b.rpc("group.member.list", {"group_id": outer}, user="bob")
        self.assertEqual([(m["member_type"], m["member_id"], m["name"]) for m in members],
                         [("user", w.bob, "Bob Brennan"), ("group", inner, "Inner")])
        resolved = self.b.rpc("group.members.resolve", {"group_id": outer}, user="bob")
        self.assertEqual([u["id"] for u in resolved["users"]], [w.alice, w.bob, w.carol, w.dave])
        self.assertEqual(resolved["count"], 4)
        self.assertEqual(self.b.rpc("group.get", {"id": outer}, user="bob")["member_count"], 2)

        for group, member, reason in ((inner, inner, "cannot contain itself"),
                                      (innermost, outer, "would make a cycle"),
                                      (inner, 4242, "group 4242 not found")):
            with self.subTest(group=group, member=member):
                self.assertRpcError(INVALID_PARAMS, "group.member.add",
                                    {"group_id": group, "member_id": member, "member_type": "group"}, user="alice",
                                    contains=reason)
        self.b.rpc("group.member.remove", {"group_id": outer, "member_id": inner}, user="alice")
        self.assertEqual([u["id"] for u in self.b.rpc("group.members.resolve", {"group_id": outer},
                                                      user="bob")["users"]], [w.bob])
        self.assertRpcError(INVALID_PARAMS, "group.member.remove", {"group_id": outer, "member_id": inner},
                            user="alice", contains="is not a member of group")
        # Deleting a group takes it out of the groups that held it.
        self.b.rpc("group.delete", {"id": innermost}, user="alice")
        self.assertEqual(self.b.rpc("group.member.list", {"group_id": inner}, user="bob")[0]["member_id"], w.carol)


class RightsTest(BackendTest):
    def grant(self, rights, members, name="Granted"):
        group = self.b.rpc("group.create", {"name": name}, user="alice")["id"]
        for m in members:
            self.b.rpc("group.member.add", {"group_id": group, "member_id": self.w.ids[m]}, user="alice")
        self.b.rpc("group.rights.set", {"group_id": group, "rights": rights}, user="alice")
        return group

    def test_get_and_set(self):
        w = self.w
        group = self.b.rpc("group.create", {"name": "Ops"}, user="alice")["id"]
        self.assertEqual(self.b.rpc("group.rights.get", {"group_id": group}, user="bob"), [])
        rights = [{"right": "group_manage", "workspace_ids": []},
                  {"right": "channel_manage", "workspace_ids": [w.ws]},
                  {"right": "workspace_manage"}]
        stored = self.b.rpc("group.rights.set", {"group_id": group, "rights": rights}, user="alice")
        self.assertEqual(stored, [{"right": "workspace_manage", "workspace_ids": []},
                                  {"right": "channel_manage", "workspace_ids": [w.ws]},
                                  {"right": "group_manage", "workspace_ids": []}])
        self.assertEqual(self.b.rpc("group.rights.get", {"group_id": group}, user="bob"), stored)
        self.assertEqual(self.b.rpc("group.rights.set", {"group_id": group, "rights": []}, user="alice"), [])

        cases = [
            ([{"right": "root"}], "must be one of"),
            ([{"right": "admin", "workspace_ids": [w.ws]}], "cannot be limited to workspaces"),
            ([{"right": "admin"}, {"right": "admin"}], "listed twice"),
            ([{"right": "workspace_admin", "workspace_ids": [999]}], "workspace 999 not found"),
            ([{"workspace_ids": []}], "right is missing"),
        ]
        for rights_param, reason in cases:
            with self.subTest(rights=rights_param):
                self.assertRpcError(INVALID_PARAMS, "group.rights.set", {"group_id": group, "rights": rights_param},
                                    user="alice", contains=reason)
        self.assertRpcError(FORBIDDEN, "group.rights.set", {"group_id": group, "rights": [{"right": "admin"}]},
                            user="bob", contains="'admin' right")

    def test_group_manage(self):
        self.assertRpcError(FORBIDDEN, "group.create", {"name": "Bob's"}, user="bob", contains="'group_manage' right")
        self.grant([{"right": "group_manage"}], ["bob"], name="Managers")
        mine = self.b.rpc("group.create", {"name": "Bob's"}, user="bob")["id"]
        self.b.rpc("group.member.add", {"group_id": mine, "member_id": self.w.carol}, user="bob")
        self.b.rpc("group.update", {"id": mine, "description": "d"}, user="bob")
        # A group that hands out rights is the admin's business.
        for method, params in (("group.member.add", {"group_id": self.w.admin_group, "member_id": self.w.bob}),
                               ("group.delete", {"id": self.w.admin_group}),
                               ("group.rights.set", {"group_id": mine, "rights": [{"right": "admin"}]})):
            with self.subTest(method=method):
                self.assertRpcError(FORBIDDEN, method, params, user="bob", contains="'admin' right")
        self.b.rpc("group.delete", {"id": mine}, user="bob")

    def test_scoped_channel_manage(self):
        w = self.w
        other_ws = self.b.rpc("workspace.create", {"name": "Other"}, user="alice")["id"]
        here = w.channel("here", creator="dave")
        there = self.b.rpc("channel.create", {"workspace_id": other_ws, "name": "there"}, user="alice")["id"]
        self.assertRpcError(FORBIDDEN, "channel.archive", {"id": here}, user="bob")
        self.grant([{"right": "channel_manage", "workspace_ids": [w.ws]}], ["bob"])
        self.assertTrue(self.b.rpc("channel.archive", {"id": here}, user="bob")["is_archived"])
        self.assertRpcError(FORBIDDEN, "channel.archive", {"id": there}, user="bob",
                            contains=f"workspace {other_ws}")

    def test_rights_through_nested_groups(self):
        w = self.w
        parent = self.grant([{"right": "admin"}], [], name="Admins 2")
        child = self.b.rpc("group.create", {"name": "Child"}, user="alice")["id"]
        self.b.rpc("group.member.add", {"group_id": child, "member_id": w.carol}, user="alice")
        bobs = w.send("bob", w.general, "bob's")
        self.assertRpcError(FORBIDDEN, "message.delete", {"id": bobs["id"]}, user="carol")
        self.b.rpc("group.member.add", {"group_id": parent, "member_id": child, "member_type": "group"}, user="alice")
        self.b.rpc("message.delete", {"id": bobs["id"]}, user="carol")

    def test_workspace_admin_edits_documents(self):
        w = self.w
        doc = self.b.rpc("document.create", {"workspace_id": w.ws, "title": "T"}, user="dave")["id"]
        self.assertRpcError(FORBIDDEN, "document.update", {"id": doc, "title": "U"}, user="carol")
        self.grant([{"right": "workspace_admin", "workspace_ids": [w.ws]}], ["carol"])
        self.assertEqual(self.b.rpc("document.update", {"id": doc, "title": "U"}, user="carol")["title"], "U")
