"""Canvases and documents."""

import time

from backend import FORBIDDEN, INVALID_PARAMS, BackendTest

ZONELESS = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$"


class CanvasTest(BackendTest):
    def test_lifecycle(self):
        w = self.w
        first = self.b.rpc("canvas.create", {"workspace_id": w.ws}, user="bob")
        self.assertEqual((first["title"], first["created_by"], first["creator_name"], first["content"]),
                         ("Untitled canvas", w.bob, "Bob Brennan", ""))
        self.assertRegex(first["updated_at"], ZONELESS)
        second = self.b.rpc("canvas.create", {"workspace_id": w.ws, "title": "Roadmap", "content": "# Q3"},
                            user="carol")
        self.assertEqual([c["id"] for c in self.b.rpc("canvas.list", {"workspace_id": w.ws}, user="dave")],
                         [second["id"], first["id"]])
        time.sleep(0.01)  # update times have millisecond resolution
        edited = self.b.rpc("canvas.update", {"id": first["id"], "title": "Plans", "content": "text"}, user="bob")
        self.assertEqual((edited["title"], edited["content"]), ("Plans", "text"))
        self.assertEqual([c["id"] for c in self.b.rpc("canvas.list", {"workspace_id": w.ws}, user="dave")],
                         [first["id"], second["id"]])
        preview = self.b.rpc("canvas.get_preview", {"id": first["id"]}, user="dave")
        self.assertEqual(preview, {"id": first["id"], "title": "Plans", "creator_name": "Bob Brennan",
                                   "updated_at": edited["updated_at"]})
        self.assertEqual(self.b.rpc("canvas.get_preview", {"id": str(first["id"])}, user="dave")["id"], first["id"])

        self.assertRpcError(FORBIDDEN, "canvas.delete", {"id": first["id"]}, user="carol",
                            contains="only the creator")
        self.b.rpc("canvas.delete", {"id": first["id"]}, user="bob")
        self.b.rpc("canvas.delete", {"id": second["id"]}, user="alice")
        self.assertEqual(self.b.rpc("canvas.list", {"workspace_id": w.ws}, user="dave"), [])
        self.assertRpcError(INVALID_PARAMS, "canvas.get_preview", {"id": first["id"]}, user="dave",
                            contains=f"canvas {first['id']} not found")

    def test_bad_input(self):
        for params, reason in (({"workspace_id": 999}, "workspace 999 not found"),
                               ({"workspace_id": self.w.ws, "title": "t" * 201}, "at most 200"),
                               ({"workspace_id": self.w.ws, "content": "c" * (512 * 1024 + 1)}, "the limit is")):
            with self.subTest(reason=reason):
                self.assertRpcError(INVALID_PARAMS, "canvas.create", params, user="bob", contains=reason)


class DocumentTest(BackendTest):
    def test_lifecycle(self):
        w = self.w
        doc = self.b.rpc("document.create", {"workspace_id": w.ws, "title": " Guide ", "content": "# Hi"}, user="bob")
        self.assertEqual((doc["title"], doc["content"], doc["created_by"], doc["created_by_name"]),
                         ("Guide", "# Hi", w.bob, "Bob Brennan"))
        listed = self.b.rpc("document.list", {"workspace_id": w.ws}, user="carol")
        self.assertEqual([d["id"] for d in listed], [doc["id"]])
        self.assertNotIn("content", listed[0])
        self.assertEqual(self.b.rpc("document.list", {"workspace_id": w.ws, "include_content": True},
                                    user="carol")[0]["content"], "# Hi")
        self.assertNotIn("content", self.b.rpc("document.get", {"id": doc["id"]}, user="carol"))
        self.assertEqual(self.b.rpc("document.get", {"id": doc["id"], "include_content": True}, user="carol")["content"],
                         "# Hi")

        for method, params in (("document.update", {"id": doc["id"], "title": "Mine"}),
                               ("document.delete", {"id": doc["id"]})):
            with self.subTest(method=method):
                self.assertRpcError(FORBIDDEN, method, params, user="carol", contains="only its author")
        updated = self.b.rpc("document.update", {"id": doc["id"], "content": "# Changed"}, user="bob")
        self.assertEqual((updated["title"], updated["content"]), ("Guide", "# Changed"))
        self.assertIsNotNone(updated["updated_at"])
        self.assertEqual(self.b.rpc("document.update", {"id": doc["id"], "title": "Admin's"}, user="alice")["title"],
                         "Admin's")
        self.b.rpc("document.delete", {"id": doc["id"]}, user="bob")
        self.assertRpcError(INVALID_PARAMS, "document.get", {"id": doc["id"]}, user="bob",
                            contains=f"document {doc['id']} not found")

    def test_title_required(self):
        for title, reason in (("", "must not be empty"), (None, "missing parameter 'title'")):
            with self.subTest(title=title):
                params = {"workspace_id": self.w.ws, "title": title}
                self.assertRpcError(INVALID_PARAMS, "document.create", params, user="bob", contains=reason)
