"""Attachments: upload, attach, fetch over RPC and over GET /api/attachment/{id} with ETag and 304."""

import base64
import hashlib
import json

from backend import FORBIDDEN, INVALID_PARAMS, BackendTest, header

LIMIT = 25 * 1024 * 1024


class AttachmentTest(BackendTest):
    def upload(self, data, who="bob", filename="notes.txt", mime="text/plain", **extra):
        params = {"filename": filename, "data": base64.b64encode(data).decode(), "mime_type": mime}
        params.update(extra)
        return self.b.rpc("attachment.upload", params, user=who)

    def test_upload_attach_and_read_back(self):
        w = self.w
        data = bytes(range(256)) * 10
        att = self.upload(data, filename="bytes.bin", mime="Application/Octet-Stream", workspace_id=w.ws)
        self.assertEqual((att["filename"], att["mime_type"], att["size_bytes"], att["sha256"], att["message_id"],
                          att["uploaded_by"], att["workspace_id"]),
                         ("bytes.bin", "application/octet-stream", len(data), hashlib.sha256(data).hexdigest(), None,
                          w.bob, w.ws))
        msg = w.send("bob", w.general, "see attached", attachment_ids=[att["id"]])
        self.assertEqual(msg["attachments"], [{"id": att["id"], "filename": "bytes.bin", "size_bytes": len(data),
                                               "mime_type": "application/octet-stream"}])
        got = self.b.rpc("attachment.get", {"id": att["id"], "include_data": True}, user="carol")
        self.assertEqual(base64.b64decode(got["data"]), data)
        self.assertEqual(got["message_id"], msg["id"])
        self.assertNotIn("data", self.b.rpc("attachment.get", {"id": att["id"]}, user="carol"))

    def test_attachment_alone_makes_a_message(self):
        att = self.upload(b"x")
        msg = self.w.send("bob", self.w.general, "", attachment_ids=[att["id"]])
        self.assertEqual((msg["content"], len(msg["attachments"])), ("", 1))

    def test_attachment_rules(self):
        w = self.w
        att = self.upload(b"data")
        self.assertRpcError(FORBIDDEN, "message.send", {"channel_id": w.general, "content": "mine now",
                                                        "attachment_ids": [att["id"]]}, user="carol",
                            contains="uploaded by another user")
        self.assertRpcError(FORBIDDEN, "attachment.get", {"id": att["id"]}, user="carol")
        w.send("bob", w.general, "first", attachment_ids=[att["id"]])
        self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": w.general, "content": "again",
                                                             "attachment_ids": [att["id"]]}, user="bob",
                            contains="already attached")
        self.assertRpcError(INVALID_PARAMS, "message.send", {"channel_id": w.general, "content": "ghost",
                                                             "attachment_ids": [9191]}, user="bob",
                            contains="attachment 9191 not found")
        for params, reason in (({"filename": "a", "data": "not base64!"}, "not valid Base64"),
                               ({"filename": "a", "data": "QQ=", "mime_type": "text/plain"}, "not valid Base64"),
                               ({"filename": "a", "data": "", "mime_type": "nonsense"}, "is not a media type"),
                               ({"filename": "a", "data": "", "mime_type": "text/plain\r\nX-Evil: 1"},
                                "is not a media type"),
                               ({"filename": "", "data": ""}, "filename must not be empty"),
                               ({"filename": "a\nb", "data": ""}, "control characters")):
            with self.subTest(params=params):
                self.assertRpcError(INVALID_PARAMS, "attachment.upload", params, user="bob", contains=reason)

    def test_delete(self):
        w = self.w
        pending = self.upload(b"p")
        self.assertRpcError(FORBIDDEN, "attachment.delete", {"id": pending["id"]}, user="carol")
        self.assertEqual(self.b.rpc("attachment.delete", {"id": pending["id"]}, user="bob"),
                         {"deleted": True, "id": pending["id"]})
        self.assertRpcError(INVALID_PARAMS, "attachment.get", {"id": pending["id"]}, user="bob",
                            contains=f"attachment {pending['id']} not found")
        attached = self.upload(b"q")
        msg = w.send("bob", w.general, "with file", attachment_ids=[attached["id"]])
        self.b.rpc("attachment.delete", {"id": attached["id"]}, user="bob")
        self.assertEqual(self.b.rpc("message.get", {"id": msg["id"]}, user="bob")["attachments"], [])

    def test_size_limit_counts_decoded_bytes(self):
        before = self.b.rpc("system.metrics", user="alice")["attachments"]
        exact = self.upload(b"\0" * LIMIT, filename="exact.bin")
        self.assertEqual(exact["size_bytes"], LIMIT)
        message = self.assertRpcError(INVALID_PARAMS, "attachment.upload",
                                      {"filename": "big.bin", "data": base64.b64encode(b"\0" * (LIMIT + 1)).decode()},
                                      user="bob")
        self.assertIn(f"attachment is {LIMIT + 1} bytes; the limit is {LIMIT} bytes", message)
        self.assertEqual(self.b.rpc("system.metrics", user="alice")["attachments"], before + 1)


class AttachmentDownloadTest(BackendTest):
    def setUp(self):
        super().setUp()
        w = self.w
        self.data = "Grüße, world\n".encode() * 100
        params = {"filename": "Grüße \"quoted\".txt", "data": base64.b64encode(self.data).decode(),
                  "mime_type": "text/plain; charset=utf-8"}
        self.att = self.b.rpc("attachment.upload", params, user="bob")
        w.send("bob", w.general, "file", attachment_ids=[self.att["id"]])
        self.path = f"/api/attachment/{self.att['id']}"

    def test_full_answer(self):
        status, headers, body = self.b.get(self.path, [("X-Olve-User", "carol")])
        self.assertEqual(status, 200)
        self.assertEqual(body, self.data)
        self.assertEqual(header(headers, "content-type"), "text/plain; charset=utf-8")
        self.assertEqual(header(headers, "content-length"), str(len(self.data)))
        self.assertEqual(header(headers, "etag"), '"' + hashlib.sha256(self.data).hexdigest() + '"')
        self.assertEqual(header(headers, "connection"), "close")
        disposition = header(headers, "content-disposition")
        self.assertEqual(disposition, "attachment; filename=\"Gr__e _quoted_.txt\"; "
                                      "filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%22quoted%22.txt")

    def test_conditional_requests(self):
        etag = '"' + hashlib.sha256(self.data).hexdigest() + '"'
        cases = [
            (etag, 304),
            ("W/" + etag, 304),
            ('"other", ' + etag, 304),
            ("*", 304),
            ('"other"', 200),
            (etag[:-2] + '"', 200),
        ]
        for value, expected in cases:
            with self.subTest(if_none_match=value):
                status, headers, body = self.b.get(self.path, [("X-Olve-User", "carol"), ("If-None-Match", value)])
                self.assertEqual(status, expected)
                self.assertEqual(header(headers, "etag"), etag)
                self.assertEqual(body, b"" if expected == 304 else self.data)

    def test_refusals(self):
        room = self.w.channel("room", creator="alice", private=True)
        hidden = self.b.rpc("attachment.upload", {"filename": "h", "data": "aGk="}, user="alice")
        self.w.send("alice", room, "secret", attachment_ids=[hidden["id"]])
        cases = [
            (self.path, [], 401),
            (self.path, [("X-Olve-User", "nobody")], 401),
            (f"/api/attachment/{hidden['id']}", [("X-Olve-User", "bob")], 403),
            ("/api/attachment/987654", [("X-Olve-User", "bob")], 404),
            ("/api/attachment/abc", [("X-Olve-User", "bob")], 400),
            ("/api/attachment/99999999999999999999999", [("X-Olve-User", "bob")], 400),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                status, _, _ = self.b.get(path, headers)
                self.assertEqual(status, expected)
        status, _, body = self.b.get(f"/api/attachment/{hidden['id']}", [("X-Olve-User", "alice")])
        self.assertEqual((status, body), (200, b"hi"))


class DevModeDownloadTest(BackendTest):
    dev = True

    def test_no_identity_needed(self):
        att = self.b.rpc("attachment.upload", {"filename": "a.png", "data": "iVBO", "mime_type": "image/png"})
        status, headers, body = self.b.get(f"/api/attachment/{att['id']}")
        self.assertEqual((status, body), (200, base64.b64decode("iVBO")))
        self.assertTrue(header(headers, "content-disposition").startswith("inline; "))
