"""Who may do what: calls checked against the access table of server/README.md.

Each row names a rule of the README's table, a caller kind (a column of
that table), a method and a record; the outcome it must have is read from
the table's cell, so the table and the server cannot drift apart.
"""

import json
import os
import re
import resource
import time
import unittest

from backend import (FORBIDDEN, INVALID_REQUEST, REPO_ROOT, UNAUTHENTICATED, Backend, BackendTest, World,
                     post_rpc_bytes)

README = REPO_ROOT / "server" / "README.md"
LIMIT_EXCEEDED = -32005
MAX_BATCH_CALLS = 100


def access_table():
    """{rule: {caller kind: cell}} from the README's "Who may do what" table."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("### Who may do what"):]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    split = lambda line: [c.strip() for c in line.strip().strip("|").split("|")]
    head = split(rows[0])
    table = {}
    for line in rows[2:]:
        cells = split(line)
        table[cells[0]] = dict(zip(head[2:], cells[2:]))
    return head[2:], table


def allowed_by(cell, right=None):
    """Does the cell let this caller through? A right holder passes when its right is named."""
    return cell.startswith("yes") or (right is not None and right in re.split(r"[ ,()]+", cell))


class AccessWorld:
    """The callers of the table's columns and the records the rows act on.

    admin alice; right bob (group_manage, in no channel or group that matters);
    owner carol (owns #room, the canvas, the document, a direct message with
    dave); member dave (in #room); non-member erin (in the workspace, not in
    #room); other workspace frank; unknown identity "mallory"; relay: no
    X-Olve-User on a server with --trust-ui-relays.
    """

    def __init__(self, b):
        w = World(b)
        self.w, self.b = w, b
        for alias, name in (("erin", "Erin Ek"), ("frank", "Frank Fisher")):
            w.ids[alias] = b.rpc("user.create", {"name": name, "alias": alias}, user=alias)["id"]
        b.rpc("channel.member.add", {"channel_id": w.general, "user_id": w.ids["erin"]}, user="alice")
        self.elsewhere = b.rpc("workspace.create", {"name": "Elsewhere"}, user="frank")["id"]
        managers = b.rpc("group.create", {"name": "Group managers"}, user="alice")["id"]
        b.rpc("group.rights.set", {"group_id": managers, "rights": [{"right": "group_manage"}]}, user="alice")
        b.rpc("group.member.add", {"group_id": managers, "member_id": w.bob}, user="alice")
        # A group without rights of its own, nested in Administrators.
        self.ops = b.rpc("group.create", {"name": "Ops"}, user="alice")["id"]
        b.rpc("group.member.add", {"group_id": w.admin_group, "member_id": self.ops, "member_type": "group"},
              user="alice")
        self.plain_group = b.rpc("group.create", {"name": "Readers"}, user="alice")["id"]
        self.room = w.channel("room", creator="carol", members=["dave"])
        self.conversation = b.rpc("channel.create", {"workspace_id": w.ws, "name": "Carol and Dave", "kind": "dm",
                                                     "members": [w.dave]}, user="carol")["id"]
        self.message = w.send("carol", self.room, "first")["id"]
        self.canvas = b.rpc("canvas.create", {"workspace_id": w.ws, "title": "Plan"}, user="carol")["id"]
        b.rpc("document.create", {"workspace_id": w.ws, "title": "Notes"}, user="carol")
        gone = b.rpc("user.create", {"name": "Zed Gone", "alias": "zed", "email": "zed@example.com"}, user="alice")
        b.rpc("user.delete", {"id": gone["id"]}, user="alice")

    def identity(self, kind):
        return {"admin": "alice", "right": "bob", "owner": "carol", "member": "dave", "non-member": "erin",
                "other workspace": "frank", "unknown identity": "mallory", "relay": None}[kind]


# (rule, caller kind, method, params from the world, identity instead of the column's, right held)
# One row per rule and finding; the last row ends the world's set-up phase check.
ROWS = [
    # Identities are bound by the proxy or an administrator, never by self-service.
    ("bind-identity", "member", "user.update", lambda a: {"id": a.w.dave, "email": "eve@corp.com"}, None, None),
    ("bind-identity", "other workspace", "user.update", lambda a: {"id": a.w.ids["frank"], "email": "zed@example.com"},
     None, None),
    ("create-user", "unknown identity", "user.create",
     lambda a: {"name": "Ivy", "alias": "ivy", "email": "ivy.other@corp.com"}, "ivy", None),
    ("register", "unknown identity", "user.create", lambda a: {"name": "Newcomer", "email": "new@corp.com"},
     "new@corp.com", None),
    ("own-profile", "member", "user.update", lambda a: {"id": a.w.dave, "status_text": "here", "alias": "DAVE"},
     None, None),
    # Rights are inherited: a group nested in Administrators hands out admin.
    ("rights-groups", "right", "group.member.add", lambda a: {"group_id": a.ops, "member_id": a.w.bob}, None,
     "group_manage"),
    ("rights-groups", "right", "group.delete", lambda a: {"id": a.ops}, None, "group_manage"),
    ("groups", "right", "group.member.add", lambda a: {"group_id": a.plain_group, "member_id": a.w.dave}, None,
     "group_manage"),
    # Writing needs membership; system lines need admin; conversations keep their members.
    ("write-channel", "non-member", "message.send", lambda a: {"channel_id": a.room, "content": "hi"}, None, None),
    ("write-channel", "non-member", "message.pin", lambda a: {"id": a.message}, None, None),
    ("write-channel", "member", "message.toggle_react", lambda a: {"message_id": a.message, "emoji": "+1"},
     None, None),
    ("system-message", "member", "message.send",
     lambda a: {"channel_id": a.room, "content": "Server restarts", "kind": "system"}, None, None),
    ("add-to-conversation", "member", "channel.member.add",
     lambda a: {"channel_id": a.conversation, "user_id": a.w.ids["erin"]}, None, None),
    ("change-canvas", "member", "canvas.update", lambda a: {"id": a.canvas, "title": "Mine"}, None, None),
    # Workspaces bound their records.
    ("workspace-records", "other workspace", "canvas.get", lambda a: {"id": a.canvas}, None, None),
    ("workspace-records", "other workspace", "document.list", lambda a: {"workspace_id": a.w.ws}, None, None),
    ("see-users", "other workspace", "user.get", lambda a: {"id": a.w.dave}, None, None),
    ("read-channel", "other workspace", "message.list", lambda a: {"channel_id": a.w.general}, None, None),
    ("read-channel", "non-member", "message.list", lambda a: {"channel_id": a.room}, None, None),
    # Relays are calls without identity; an unknown identity is not one.
    ("presence", "unknown identity", "presence.mark_connection",
     lambda a: {"caller_id": a.w.bob, "user_id": a.w.bob, "online": True}, None, None),
    ("typing", "unknown identity", "typing.relay",
     lambda a: {"caller_id": a.w.carol, "channel_id": a.conversation, "kind": "start"}, None, None),
    ("presence", "relay", "presence.mark_connection",
     lambda a: {"caller_id": a.w.bob, "user_id": a.w.bob, "online": True}, None, None),
    ("typing", "relay", "typing.relay", lambda a: {"caller_id": a.w.dave, "channel_id": a.conversation,
                                                   "kind": "start"}, None, None),
]


class AccessTableTest(BackendTest):
    args = ("--trust-ui-relays",)
    with_world = False

    def outcome(self, method, params, identity):
        doc = self.b.answer(method, params, identity)
        return doc.get("error")

    def test_rows_follow_the_readme_table(self):
        kinds, table = access_table()
        self.assertEqual(kinds, ["admin", "right", "owner", "member", "non-member", "other workspace",
                                 "unknown identity", "relay"])
        a = AccessWorld(self.b)
        for rule, kind, method, params, identity, right in ROWS:
            with self.subTest(rule=rule, caller=kind, method=method):
                self.assertIn(rule, table)
                expected = allowed_by(table[rule][kind], right)
                who = identity if identity is not None else a.identity(kind)
                error = self.outcome(method, params(a), who)
                if expected:
                    self.assertIsNone(error, f"{method} refused: {error}")
                else:
                    self.assertIsNotNone(error, f"{method} by {kind} succeeded")
                    codes = (FORBIDDEN, UNAUTHENTICATED) if kind == "unknown identity" else (FORBIDDEN,)
                    self.assertIn(error["code"], codes, error["message"])

        # set-up-ended: with every administrator gone the store stays closed.
        with self.subTest(rule="set-up-ended", caller="member"):
            self.b.rpc("user.delete", {"id": a.w.alice}, user="alice")
            error = self.outcome("group.create", {"name": "Mine"}, "dave")
            self.assertEqual(allowed_by(table["set-up-ended"]["member"]), error is None, error)

    def test_identity_binding_keeps_sign_ins_apart(self):
        """bob takes an e-mail nobody holds yet; the first sign-in with it must not become bob."""
        w = World(self.b)
        self.b.error("user.update", {"id": w.bob, "email": "eve@corp.com"}, user="bob")
        me = self.b.rpc("user.me", user="eve@corp.com")
        self.assertIsNone(me["user"])
        eve = self.b.rpc("user.create", {"name": "Eve", "email": "eve@corp.com"}, user="eve@corp.com")
        self.assertEqual(self.b.rpc("user.me", user="eve@corp.com")["user"]["id"], eve["id"])


class RequestLimitsTest(BackendTest):
    def batch(self, calls, **kw):
        status, _, body = self.b.post(json.dumps(calls).encode(), **kw)
        self.assertEqual(status, 200, body[:200])
        return json.loads(body)

    def test_batches_are_capped_in_calls_and_answer_size(self):
        ping = lambda i: {"jsonrpc": "2.0", "id": i, "method": "system.ping"}
        answers = self.batch([ping(i) for i in range(MAX_BATCH_CALLS)], user="bob")
        self.assertEqual(len(answers), MAX_BATCH_CALLS)
        refused = self.batch([ping(i) for i in range(MAX_BATCH_CALLS + 1)], user="bob")
        self.assertIsInstance(refused, dict, "the batch was run")
        self.assertEqual((refused["id"], refused["error"]["code"]), (None, INVALID_REQUEST), refused)
        self.assertIn("limit of 100 calls", refused["error"]["message"])

        import base64
        data = base64.b64encode(bytes(17 * 1024 * 1024)).decode()
        upload = self.b.rpc("attachment.upload", {"filename": "big.bin", "data": data}, user="bob")
        get = lambda i: {"jsonrpc": "2.0", "id": i, "method": "attachment.get",
                         "params": {"id": upload["id"], "include_data": True}}
        answers = self.batch([get(1), get(2), get(3)], user="bob")
        self.assertEqual(answers[0]["result"]["data"], data)
        self.assertEqual([(x["id"], x["error"]["code"]) for x in answers[1:]],
                         [(2, LIMIT_EXCEEDED), (3, LIMIT_EXCEEDED)])

class OriginTest(BackendTest):
    with_world = False

    def test_cross_origin_posts_are_refused(self):
        body = b'{"jsonrpc":"2.0","id":1,"method":"system.ping"}'
        cases = [
            # (headers besides Host: localhost, status)
            ((), 200),
            ((("Origin", "http://localhost"),), 200),
            ((("Origin", "https://evil.example"),), 403),
            ((("Origin", "null"),), 403),
            ((("Origin", "https://chat.example.com"),), 403),
            ((("Origin", "https://team.example"), ("X-Forwarded-Host", "team.example"),
              ("X-Forwarded-Proto", "https")), 200),
            ((("Origin", "http://team.example"), ("X-Forwarded-Host", "team.example"),
              ("X-Forwarded-Proto", "https")), 403),
            ((("Origin", "http://localhost"), ("X-Forwarded-Host", "team.example")), 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                before = self.b.log_text().count("cross-origin call refused")
                got, head, answer = post_rpc_bytes(self.b.rpc_sock, body, None, headers)
                self.assertEqual(got, status, answer)
                refused = self.b.log_text().count("cross-origin call refused") - before
                if status == 403:
                    self.assertEqual(answer, b"cross-origin request refused\n")
                    self.assertIn(("content-type", "text/plain; charset=utf-8"), head)
                    self.assertEqual(refused, 1)
                else:
                    self.assertEqual(refused, 0)


class AllowedOriginTest(BackendTest):
    args = ("--allow-origin", "https://chat.example.com")
    with_world = False

    def test_allowed_origins_pass(self):
        body = b'{"jsonrpc":"2.0","id":1,"method":"system.ping"}'
        for origin, status in (("https://chat.example.com", 200), ("HTTPS://Chat.Example.com", 200),
                               ("https://other.example.com", 403)):
            with self.subTest(origin=origin):
                got, _, answer = post_rpc_bytes(self.b.rpc_sock, body, None, (("Origin", origin),))
                self.assertEqual(got, status, answer)


class AcceptErrorsTest(unittest.TestCase):
    def test_events_accept_errors_pause(self):
        """Out of descriptors, events.sock waits before accepting again instead of spinning."""
        b = Backend()
        self.addCleanup(b.cleanup)
        held = []
        # The server stops before these close: freed descriptors go at once to
        # the connections still waiting, and the sanitizer build's own checks,
        # which need one, would then fail spuriously.
        self.addCleanup(lambda: [s.close() for s in held])
        b.start()
        self.addCleanup(b.stop)
        import socket
        limit = 64
        resource.prlimit(b.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        for _ in range(limit + 8):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(b.events_sock)
            held.append(s)
        deadline = time.monotonic() + 10
        while "events.sock accept failed" not in b.log_text():
            self.assertLess(time.monotonic(), deadline, b.log_text()[-2000:])
            time.sleep(0.01)
        time.sleep(1.5)
        failures = b.log_text().count("events.sock accept failed")
        self.assertLessEqual(failures, 4, f"{failures} accept failures logged in about 1.5 s")


if __name__ == "__main__":
    unittest.main()
