"""JSON-RPC over rpc.sock: envelopes, batches, error codes, HTTP framing, discovery and bad input."""

import json
import os
import random
import socket
import sqlite3

from backend import (INVALID_PARAMS, INVALID_REQUEST, METHOD_NOT_FOUND, PARSE_ERROR, BackendTest, header,
                     http_exchange)

# Every method the chat client and the admin dashboard call, plus the service's own.
CLIENT_METHODS = """
user.me workspace.list user.list workspace.create channel.create channel.list read.unread_counts read.mark
message.list thread.list message.send message.update message.delete message.toggle_react message.pin message.unpin
message.list_pinned message.search thread.replies attachment.upload attachment.get attachment.delete
channel.member.list channel.member.add channel.member.remove channel.find_dm cordyl.users.available
cordyl.users.claim_federated mention.list mention.mark_read canvas.list canvas.create canvas.delete canvas.get_preview
system.metrics rpc.health system.ping rpc.discover workspace.update workspace.delete channel.update channel.archive
channel.delete user.create user.update user.delete document.list document.get document.create document.update
document.delete group.list group.get group.create group.update group.delete group.member.list group.member.add
group.member.remove group.members.resolve group.rights.get group.rights.set presence.mark_connection typing.relay
""".split()


class EnvelopeTest(BackendTest):
    def raw(self, body, user="bob"):
        status, headers, payload = self.b.post(body if isinstance(body, bytes) else body.encode(), user)
        return status, headers, json.loads(payload) if payload else None

    def test_malformed_requests(self):
        cases = [
            (b"{not json", PARSE_ERROR, "parse error"),
            (b"", PARSE_ERROR, "parse error"),
            (b'{"jsonrpc":"2.0","id":1,"method":"system.ping"} trailing', PARSE_ERROR, "parse error"),
            (b"\xff\xfe", PARSE_ERROR, "parse error"),
            (b'"just a string"', INVALID_REQUEST, "must be a JSON object"),
            (b'{"id":1,"method":"system.ping"}', INVALID_REQUEST, 'jsonrpc must be "2.0"'),
            (b'{"jsonrpc":"1.0","id":1,"method":"system.ping"}', INVALID_REQUEST, 'jsonrpc must be "2.0"'),
            (b'{"jsonrpc":"2.0","id":1,"method":5}', INVALID_REQUEST, "method must be a string"),
            (b'{"jsonrpc":"2.0","id":1,"method":"system.ping","params":3}', INVALID_REQUEST,
             "params must be an object or an array"),
            (b'{"jsonrpc":"2.0","id":{},"method":"system.ping"}', INVALID_REQUEST, "id must be"),
            (b"[]", INVALID_REQUEST, "empty batch"),
        ]
        for body, code, text in cases:
            with self.subTest(body=body):
                status, headers, doc = self.raw(body)
                self.assertEqual((status, header(headers, "content-type")), (200, "application/json"))
                self.assertEqual(doc["error"]["code"], code)
                self.assertIn(text, doc["error"]["message"])
                self.assertEqual(doc["jsonrpc"], "2.0")
                self.assertIn("id", doc)

    def test_ids_are_echoed(self):
        for request_id in ("abc", 17, 2.5, None, 18446744073709551615):
            with self.subTest(id=request_id):
                _, _, doc = self.raw(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "system.ping"}))
                self.assertEqual(doc["id"], request_id)
                self.assertTrue(doc["result"]["pong"])

    def test_unknown_method(self):
        message = self.assertRpcError(METHOD_NOT_FOUND, "message.frobnicate", {}, user="bob")
        self.assertEqual(message, "method 'message.frobnicate' not found")
        self.assertRpcError(METHOD_NOT_FOUND, "huddle.start", {}, user="bob")

    def test_invalid_params_name_the_problem(self):
        w = self.w
        cases = [
            ("message.send", {"content": "x"}, "missing parameter 'channel_id'"),
            ("message.send", {"channel_id": "twelve", "content": "x"}, "parameter 'channel_id' must be an integer"),
            ("message.send", {"channel_id": -3, "content": "x"}, "parameter 'channel_id' must be at least 0"),
            ("message.send", {"channel_id": 2.5, "content": "x"}, "parameter 'channel_id' must be an integer"),
            ("message.send", {"channel_id": 99999999999999999999, "content": "x"}, "parameter 'channel_id'"),
            ("message.send", {"channel_id": w.general, "content": 5}, "parameter 'content' must be a string"),
            ("message.send", {"channel_id": w.general, "content": "x", "attachment_ids": "1"},
             "parameter 'attachment_ids' must be an array"),
            ("message.send", {"channel_id": w.general, "content": "x", "attachment_ids": ["a"]},
             "parameter 'attachment_ids'[0] must be an integer"),
            ("message.send", {"channel_id": 12345, "content": "x"}, "channel 12345 not found"),
            ("message.list", {"channel_id": w.general, "limit": 5000}, "parameter 'limit' must be at most 1000"),
            ("channel.create", {"workspace_id": w.ws, "name": "x", "is_private": "yes"},
             "parameter 'is_private' must be a boolean"),
            ("typing.relay", {"channel_id": w.general, "kind": "maybe"}, "parameter 'kind' must be one of start, stop"),
            ("message.send", [w.general], None),
            ("workspace.get", [1, 2], "takes at most 1 parameters"),
        ]
        for method, params, text in cases:
            with self.subTest(method=method, params=params):
                message = self.assertRpcError(INVALID_PARAMS, method, params, user="bob")
                if text:
                    self.assertIn(text, message)

    def test_positional_params_and_string_ids(self):
        w = self.w
        msg = self.b.rpc("message.send", [w.general, None, "positional"], user="bob")
        self.assertEqual((msg["channel_id"], msg["user_id"], msg["content"]), (w.general, w.bob, "positional"))
        self.assertEqual(self.b.rpc("message.get", {"id": str(msg["id"])}, user="bob")["id"], msg["id"])

    def test_batches(self):
        w = self.w
        batch = [
            {"jsonrpc": "2.0", "id": "a", "method": "system.ping"},
            {"jsonrpc": "2.0", "method": "message.send", "params": {"channel_id": w.general, "content": "note"}},
            {"jsonrpc": "2.0", "id": "b", "method": "nope"},
            42,
            {"jsonrpc": "2.0", "id": "c", "method": "message.list", "params": {"channel_id": w.general}},
        ]
        status, _, answers = self.raw(json.dumps(batch))
        self.assertEqual(status, 200)
        self.assertEqual([a.get("id") for a in answers], ["a", "b", None, "c"])
        self.assertTrue(answers[0]["result"]["pong"])
        self.assertEqual(answers[1]["error"]["code"], METHOD_NOT_FOUND)
        self.assertEqual(answers[2]["error"]["code"], INVALID_REQUEST)
        self.assertEqual([m["content"] for m in answers[3]["result"]], ["note"])

        status, headers, body = self.b.post(json.dumps([
            {"jsonrpc": "2.0", "method": "system.ping"},
            {"jsonrpc": "2.0", "method": "nope"}]).encode(), "bob")
        self.assertEqual((status, body), (204, b""))
        status, _, body = self.b.post(b'{"jsonrpc":"2.0","method":"system.ping"}', "bob")
        self.assertEqual((status, body), (204, b""))


class HttpTest(BackendTest):
    def test_answers_are_framed_and_closed(self):
        status, headers, body = self.b.post(b'{"jsonrpc":"2.0","id":1,"method":"system.ping"}', "bob")
        self.assertEqual(header(headers, "content-length"), str(len(body)))
        self.assertEqual(header(headers, "connection"), "close")
        self.assertNotIn("transfer-encoding", dict(headers))

    def test_routes_and_methods(self):
        cases = [
            (b"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"),
            (b"DELETE /api/attachment/1 HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET, HEAD"),
            (b"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, None),
            (b"NOT A REQUEST\r\n\r\n", 400, None),
        ]
        for raw, status, allow in cases:
            with self.subTest(raw=raw):
                got, headers, _ = http_exchange(self.b.rpc_sock, raw)
                self.assertEqual(got, status)
                self.assertEqual(header(headers, "allow"), allow)

    def test_chunked_body_and_identity_header(self):
        body = b'{"jsonrpc":"2.0","id":1,"method":"user.me"}'
        raw = (b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Olve-User: carol\r\n\r\n" +
               b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        status, _, payload = http_exchange(self.b.rpc_sock, raw)
        self.assertEqual(json.loads(payload)["result"]["user"]["id"], self.w.carol)

    def test_identity_with_non_ascii_bytes_counts_as_absent(self):
        self.b.rpc("user.create", {"name": "Björn", "email": "b\u00f6b@example.com"}, user="alice")
        body = b'{"jsonrpc":"2.0","id":1,"method":"user.me"}'
        raw = b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nX-Olve-User: b\xc3\xb6b@example.com\r\n\r\n%s" % (
            len(body), body)
        status, _, payload = http_exchange(self.b.rpc_sock, raw)
        self.assertFalse(json.loads(payload)["result"]["authenticated"])

    def test_oversized_body_is_refused(self):
        raw = b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n{"
        status, _, payload = http_exchange(self.b.rpc_sock, raw)
        self.assertEqual(status, 413)
        self.assertEqual(json.loads(payload)["error"]["code"], INVALID_REQUEST)


class DiscoveryTest(BackendTest):
    def test_document_covers_the_dispatch_table(self):
        doc = self.b.rpc("rpc.discover", user="bob")
        self.assertEqual(doc["info"]["title"], "Olve Assistance backend")
        methods = {m["name"]: m for m in doc["methods"]}
        missing = [name for name in CLIENT_METHODS if name not in methods]
        self.assertEqual(missing, [])
        for name, m in methods.items():
            with self.subTest(method=name):
                self.assertTrue(m["description"])
                self.assertIn("schema", m["result"])
                for p in m["params"]:
                    self.assertEqual(set(p) >= {"name", "schema", "required"}, True)
                # Every described method is dispatched: a call is never "not found".
                answer = self.b.answer(name, {}, "bob")
                if "error" in answer:
                    self.assertNotEqual(answer["error"]["code"], METHOD_NOT_FOUND)
                # and every required parameter is enforced.
                for p in m["params"]:
                    if p["required"]:
                        self.assertEqual(answer["error"]["code"], INVALID_PARAMS, answer)
                        break
        send = methods["message.send"]
        self.assertEqual([(p["name"], p["required"]) for p in send["params"]],
                         [("channel_id", True), ("user_id", False), ("content", False), ("attachment_ids", False),
                          ("thread_id", False), ("kind", False)])
        self.assertEqual(send["params"][0]["schema"]["type"], "integer")
        self.assertEqual(methods["typing.relay"]["params"][2]["schema"]["enum"], ["start", "stop"])

    def test_health_ping_and_metrics(self):
        health = self.b.rpc("rpc.health")
        self.assertEqual(health["status"], "ok")
        self.assertIsInstance(health["uptime_secs"], int)
        self.assertTrue(self.b.rpc("system.ping")["pong"])
        w = self.w
        w.send("bob", w.general, "one")
        metrics = self.b.rpc("system.metrics", user="bob")
        self.assertEqual({k: metrics[k] for k in ("workspaces", "channels", "users", "messages", "documents",
                                                  "groups")},
                         {"workspaces": 1, "channels": 1, "users": 4, "messages": 1, "documents": 0, "groups": 1})
        self.assertGreater(metrics["rpc_calls"], 10)


class RobustnessTest(BackendTest):
    def test_garbage_never_hurts_the_server_or_the_store(self):
        rng = random.Random(1234)
        w = self.w
        bodies = [
            b"[" * 100000,
            b'{"jsonrpc":"2.0","id":1,"method":"message.send","params":{"channel_id":' + b"9" * 5000 + b"}}",
            json.dumps({"jsonrpc": "2.0", "id": 1, "method": "message.send",
                        "params": {"channel_id": w.general, "content": "\u0000\ud7ff nul"}}).encode(),
            json.dumps([{"jsonrpc": "2.0", "id": i, "method": "channel.create",
                         "params": {"workspace_id": w.ws, "name": "'); DROP TABLE messages; --"}}
                        for i in range(3)]).encode(),
            json.dumps({"jsonrpc": "2.0", "id": 1, "method": "message.search",
                        "params": {"query": "%' OR 1=1 --"}}).encode(),
        ] + [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400))) for _ in range(40)]
        for body in bodies:
            status, _, payload = self.b.post(body, "bob")
            self.assertIn(status, (200, 204))
            if payload:
                json.loads(payload)
        for _ in range(20):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.b.rpc_sock)
                s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))))
        self.assertTrue(self.b.rpc("system.ping")["pong"])
        self.assertEqual(len(self.b.rpc("channel.list", {"workspace_id": w.ws}, user="bob")), 1)
        self.b.stop()
        with sqlite3.connect(self.b.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("PRAGMA foreign_key_check").fetchall(), [])
            self.assertEqual(db.execute("SELECT content FROM messages").fetchall(), [("\u0000\ud7ff nul",)])
