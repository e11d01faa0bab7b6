"""The admin dashboard's calls, made the way the dashboard makes them (an
administrator, parameters as its forms send them), and the fields it reads
from each answer."""

from backend import BackendTest

WORKSPACE = {"id", "name", "description", "created_at"}
CHANNEL = {"id", "name", "kind", "is_private", "description", "created_at", "archived_at"}
USER = {"id", "name", "alias", "email", "status", "status_text", "created_at"}
MESSAGE = {"id", "user_id", "content", "created_at", "deleted_at", "edited_at", "thread_id"}
DOCUMENT = {"id", "title", "created_by", "created_at"}
GROUP = {"id", "name", "description", "workspace_ids", "member_count", "created_at"}
COUNTS = {"workspaces", "channels", "users", "messages", "documents", "groups"}


class AdminDashboardTest(BackendTest):
    def call(self, method, params=None):
        return self.b.rpc(method, params or {}, user="alice")

    def assertFields(self, record, fields, what):
        self.assertIsInstance(record, dict, what)
        self.assertLessEqual(fields, set(record), f"{what} lacks {sorted(fields - set(record))}")

    def test_statistics_health_and_description(self):
        metrics = self.call("system.metrics")
        self.assertFields(metrics, COUNTS, "system.metrics")
        self.assertEqual((metrics["workspaces"], metrics["users"], metrics["groups"]), (1, 4, 1))
        health = self.call("rpc.health")
        self.assertEqual(health["status"], "ok")
        self.assertIsInstance(health["uptime_secs"], int)
        self.assertIn("pong", self.call("system.ping"))
        doc = self.call("rpc.discover")
        self.assertFields(doc["info"], {"title", "description", "version"}, "info")
        names = {m["name"] for m in doc["methods"]}
        dashboard_methods = {
            "system.metrics", "rpc.health", "system.ping", "rpc.discover",
            "workspace.list", "workspace.create", "workspace.update", "workspace.delete",
            "channel.list", "channel.create", "channel.update", "channel.archive", "channel.delete",
            "user.list", "user.create", "user.update", "user.delete",
            "message.list", "message.send", "message.update", "message.delete",
            "document.list", "document.get", "document.create", "document.update", "document.delete",
            "group.list", "group.get", "group.create", "group.update", "group.delete",
            "group.member.list", "group.member.add", "group.member.remove", "group.members.resolve",
            "group.rights.get", "group.rights.set",
        }
        self.assertLessEqual(dashboard_methods, names, f"missing: {sorted(dashboard_methods - names)}")
        for m in doc["methods"]:
            with self.subTest(method=m["name"]):
                self.assertIsInstance(m.get("description"), str)
                self.assertIn("description", m["result"])
                for p in m["params"]:
                    self.assertFields(p, {"name", "required", "schema"}, f"{m['name']} parameter")

    def test_entity_tabs(self):
        ws = self.call("workspace.create", {"name": "Lab", "description": "research"})
        self.assertFields(ws, WORKSPACE, "workspace")
        self.call("workspace.update", {"id": ws["id"], "name": "Lab 2", "description": ""})
        self.assertIn("Lab 2", [x["name"] for x in self.call("workspace.list")])
        for x in self.call("workspace.list"):
            self.assertFields(x, WORKSPACE, "workspace.list")

        # The channel dialog offers three kinds and a private box.
        for kind in ("channel", "dm", "group"):
            with self.subTest(kind=kind):
                ch = self.call("channel.create", {"workspace_id": ws["id"], "name": f"c-{kind}", "description": "d",
                                                  "kind": kind, "is_private": False})
                self.assertFields(ch, CHANNEL, "channel")
        listed = self.call("channel.list", {"workspace_id": ws["id"]})
        self.assertEqual(len(listed), 3)
        first = listed[0]["id"]
        self.call("channel.update", {"id": first, "name": "renamed", "description": "new"})
        self.call("channel.archive", {"id": first})
        archived = [c for c in self.call("channel.list", {"workspace_id": ws["id"]}) if c["id"] == first]
        self.assertTrue(archived and archived[0]["archived_at"], "archived channels stay in the list")
        self.call("channel.delete", {"id": first})

        # E-mail and alias are sent only when given; the edit form sends them all, empty ones included.
        user = self.call("user.create", {"name": "Erin"})
        self.assertFields(user, USER, "user")
        self.assertEqual((user["email"], user["alias"], user["status"]), (None, None, "offline"))
        edited = self.call("user.update", {"id": user["id"], "name": "Erin E", "email": "", "status": "dnd",
                                           "status_text": "busy", "alias": ""})
        self.assertEqual((edited["name"], edited["email"], edited["alias"], edited["status"], edited["status_text"]),
                         ("Erin E", None, None, "dnd", "busy"))
        for x in self.call("user.list"):
            self.assertFields(x, USER, "user.list")
        self.call("user.delete", {"id": user["id"]})
        self.call("workspace.delete", {"id": ws["id"]})
        self.assertNotIn(ws["id"], [x["id"] for x in self.call("workspace.list")])

    def test_messages_tab(self):
        w = self.w
        sent = self.call("message.send", {"channel_id": w.general, "user_id": w.dave, "content": "**hi**"})
        self.assertEqual(sent["user_id"], w.dave, "an administrator posts as the chosen user")
        listed = self.call("message.list", {"channel_id": w.general, "limit": 50})
        self.assertEqual(listed[-1]["id"], sent["id"], "oldest first, newest last")
        for m in listed:
            self.assertFields(m, MESSAGE, "message")
        # The fullscreen editor saves the text exactly as typed.
        updated = self.call("message.update", {"id": sent["id"], "content": "edited \n"})
        self.assertEqual(updated["content"], "edited \n")
        self.assertTrue(updated["edited_at"])
        self.call("message.delete", {"id": sent["id"]})
        self.assertNotIn(sent["id"], [m["id"] for m in self.call("message.list", {"channel_id": w.general, "limit": 50})])

    def test_documents_tab(self):
        w = self.w
        doc = self.call("document.create", {"workspace_id": w.ws, "title": "Plan", "content": "# Plan"})
        self.assertFields(doc, DOCUMENT | {"content"}, "document")
        for x in self.call("document.list", {"workspace_id": w.ws}):
            self.assertFields(x, DOCUMENT, "document.list")
        got = self.call("document.get", {"id": doc["id"], "include_content": True})
        self.assertEqual(got["content"], "# Plan")
        self.call("document.update", {"id": doc["id"], "title": "Plan 2", "content": "text"})
        got = self.call("document.get", {"id": doc["id"], "include_content": True})
        self.assertEqual((got["title"], got["content"]), ("Plan 2", "text"))
        self.call("document.delete", {"id": doc["id"]})
        self.assertEqual(self.call("document.list", {"workspace_id": w.ws}), [])

    def test_groups_tab(self):
        w = self.w
        scoped = self.call("group.create", {"name": "Support", "description": "", "workspace_ids": [w.ws]})
        self.assertFields(scoped, GROUP, "group")
        self.assertEqual((scoped["workspace_ids"], scoped["member_count"]), ([w.ws], 0))
        nested = self.call("group.create", {"name": "Juniors", "description": "new", "workspace_ids": []})
        # Saving the edit dialog with "Global" checked sends an empty list.
        self.call("group.update", {"id": scoped["id"], "name": "Support", "description": "help", "workspace_ids": []})
        self.assertEqual(self.call("group.get", {"id": scoped["id"]})["workspace_ids"], [])
        for x in self.call("group.list") + self.call("group.list", {"workspace_id": w.ws}):
            self.assertFields(x, GROUP, "group.list")

        # The member selector's value arrives as text.
        self.call("group.member.add", {"group_id": scoped["id"], "member_id": str(w.bob), "member_type": "user"})
        self.call("group.member.add", {"group_id": scoped["id"], "member_id": str(nested["id"]), "member_type": "group"})
        self.call("group.member.add", {"group_id": nested["id"], "member_id": str(w.carol), "member_type": "user"})
        members = self.call("group.member.list", {"group_id": scoped["id"]})
        self.assertEqual(sorted((m["member_type"], m["name"]) for m in members),
                         [("group", "Juniors"), ("user", "Bob Brennan")])
        for m in members:
            self.assertFields(m, {"member_id", "member_type", "name", "added_at"}, "group member")
        resolved = self.call("group.members.resolve", {"group_id": scoped["id"]})
        self.assertEqual([u["id"] for u in resolved["users"]], sorted([w.bob, w.carol]))
        self.assertEqual(self.call("group.get", {"id": scoped["id"]})["member_count"], 2)

        # Rights: saved in the form's order, scoped ones with their workspaces.
        grants = [{"right": "admin", "workspace_ids": []}, {"right": "channel_manage", "workspace_ids": [w.ws]},
                  {"right": "group_manage", "workspace_ids": []}]
        self.call("group.rights.set", {"group_id": scoped["id"], "rights": grants})
        self.assertEqual(self.call("group.rights.get", {"group_id": scoped["id"]}), grants)
        self.call("group.rights.set", {"group_id": scoped["id"], "rights": []})
        self.assertEqual(self.call("group.rights.get", {"group_id": scoped["id"]}), [])

        self.call("group.member.remove", {"group_id": scoped["id"], "member_id": nested["id"], "member_type": "group"})
        self.assertEqual([m["member_type"] for m in self.call("group.member.list", {"group_id": scoped["id"]})], ["user"])
        self.call("group.delete", {"id": scoped["id"]})
        self.assertNotIn(scoped["id"], [g["id"] for g in self.call("group.list")])

    def test_removing_a_member_names_its_kind(self):
        """A user and a group with the same id in one group: the dashboard's remove
        names the kind, and only that member goes."""
        w = self.w
        shared = sorted({g["id"] for g in self.call("group.list")} & set(w.ids.values()))
        self.assertTrue(shared, "ids of users and groups overlap in a small store")
        same = shared[0]
        holder = self.call("group.create", {"name": "Holder", "description": "", "workspace_ids": []})
        self.call("group.member.add", {"group_id": holder["id"], "member_id": str(same), "member_type": "user"})
        self.call("group.member.add", {"group_id": holder["id"], "member_id": str(same), "member_type": "group"})
        self.call("group.member.remove", {"group_id": holder["id"], "member_id": same, "member_type": "group"})
        self.assertEqual([(m["member_type"], m["member_id"]) for m in
                          self.call("group.member.list", {"group_id": holder["id"]})], [("user", same)])
