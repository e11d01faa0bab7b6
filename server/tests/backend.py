"""Drives the real olve_assistance_server binary for the integration tests.

Each Backend runs the executable as a child process on a private socket
directory and database. Calls go over rpc.sock as raw HTTP/1.1 (one request
per connection, read until the server closes); events are read from
events.sock as 4-byte big-endian length-prefixed JSON envelopes.

Every successful JSON-RPC result is checked against the result schema that
rpc.discover publishes for its method, so the API description and the
answers cannot drift apart unnoticed.
"""

import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
DEFAULT_BINARY = REPO_ROOT / "build" / "server" / "olve_assistance_server"

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
UNAUTHENTICATED = -32001
FORBIDDEN = -32003


def binary_path():
    return Path(os.environ.get("OLVE_SERVER_BIN", str(DEFAULT_BINARY)))


def require_binary():
    path = binary_path()
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise unittest.SkipTest(f"olve_assistance_server not found at {path} (set OLVE_SERVER_BIN)")
    return path


class RpcFailure(Exception):
    def __init__(self, code, message, method):
        super().__init__(f"{method}: {code} {message}")
        self.code = code
        self.message = message
        self.method = method


# ---------------------------------------------------------------- HTTP

def http_exchange(sock_path, raw, timeout=30):
    """Sends raw request bytes and reads until the server closes.

    Returns (status, headers as a list of (lower-case name, value), body bytes).
    """
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(sock_path)
        s.sendall(raw)
        chunks = []
        while True:
            try:
                data = s.recv(1 << 20)
            except ConnectionResetError:
                break
            if not data:
                break
            chunks.append(data)
    answer = b"".join(chunks)
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError(f"no complete HTTP head in {answer[:200]!r}")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, body


def header(headers, name):
    for n, v in headers:
        if n == name.lower():
            return v
    return None


def post_rpc_bytes(sock_path, body, user=None, extra_headers=()):
    head = (
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n"
    )
    if user is not None:
        head += f"X-Olve-User: {user}\r\n"
    for name, value in extra_headers:
        head += f"{name}: {value}\r\n"
    head += "\r\n"
    return http_exchange(sock_path, head.encode() + body)


# ---------------------------------------------------------------- schemas

def schema_problem(value, schema, path="result"):
    """The first way `value` breaks `schema` (the subset the server uses), or None."""
    if "oneOf" in schema:
        problems = [schema_problem(value, s, path) for s in schema["oneOf"]]
        return None if any(p is None for p in problems) else problems[0]
    types = schema.get("type")
    if types is not None:
        types = [types] if isinstance(types, str) else types
        checks = {
            "null": lambda v: v is None,
            "boolean": lambda v: isinstance(v, bool),
            "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
            "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
            "string": lambda v: isinstance(v, str),
            "array": lambda v: isinstance(v, list),
            "object": lambda v: isinstance(v, dict),
        }
        if not any(checks[t](value) for t in types):
            return f"{path}: {value!r} is not of type {types}"
    if value is None:
        return None
    if "enum" in schema and value not in schema["enum"]:
        return f"{path}: {value!r} not in {schema['enum']}"
    if isinstance(value, int) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            return f"{path}: {value} below {schema['minimum']}"
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            p = schema_problem(item, schema["items"], f"{path}[{i}]")
            if p:
                return p
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                return f"{path}: member {name!r} missing"
        for name, sub in schema.get("properties", {}).items():
            if name in value:
                p = schema_problem(value[name], sub, f"{path}.{name}")
                if p:
                    return p
        extra = schema.get("additionalProperties")
        if isinstance(extra, dict):
            for name, item in value.items():
                p = schema_problem(item, extra, f"{path}.{name}")
                if p:
                    return p
    return None


_DISCOVERED = {}


# ---------------------------------------------------------------- events

# The event kinds the UI server decodes, with their fields: "id" is a
# non-negative integer, "str" text, "bool" a boolean, "any" any JSON; a
# trailing "?" marks an optional member (absent or null).
EVENT_FIELDS = {
    "message.created": {"message": "any"},
    "message.updated": {"message": "any"},
    "message.deleted": {"message_id": "id", "channel_id": "id"},
    "message.reacted": {"message_id": "id", "channel_id": "id", "reactions": "any"},
    "message.pin_updated": {"message_id": "id", "channel_id": "id", "pinned": "bool"},
    "typing.start": {"channel_id": "id", "user_id": "id", "user_name": "str"},
    "typing.stop": {"channel_id": "id", "user_id": "id"},
    "huddle.started_or_joined": {"room": "any"},
    "huddle.participant_left": {"room_id": "id", "user_id": "id"},
    "huddle.ended": {"room_id": "id"},
    "presence.update": {"user_id": "id", "status": "str", "last_seen": "str?", "status_text": "str?"},
    "presence.viewing_channel": {"user_id": "id", "channel_id": "id?"},
    "read.updated": {"user_id": "id", "channel_id": "id", "last_read_msg": "id?"},
    "mention.created": {"mention": "any"},
    "channel.added": {"channel": "any"},
    "channel.updated": {"channel": "any"},
    "channel.removed": {"channel_id": "id"},
    "channel.member_left": {"channel_id": "id", "user_id": "id"},
    "channel.archived": {"channel_id": "id", "archived_at": "str"},
}


def envelope_problem(env):
    """Why the UI server would refuse this envelope, or None."""
    def is_id(v):
        return isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 2 ** 64
    if not isinstance(env, dict) or set(env) != {"event", "recipients"}:
        return f"envelope members {sorted(env) if isinstance(env, dict) else env!r}"
    if not isinstance(env["recipients"], list) or not all(is_id(r) for r in env["recipients"]):
        return f"recipients {env['recipients']!r}"
    ev = env["event"]
    fields = EVENT_FIELDS.get(ev.get("type") if isinstance(ev, dict) else None)
    if fields is None:
        return f"unknown event {ev!r}"
    for name, kind in fields.items():
        optional = kind.endswith("?")
        kind = kind.rstrip("?")
        if ev.get(name) is None:
            if optional:
                continue
            return f"{ev['type']}: {name} missing"
        value = ev[name]
        ok = {"id": is_id, "str": lambda v: isinstance(v, str), "bool": lambda v: isinstance(v, bool),
              "any": lambda v: True}[kind](value)
        if not ok:
            return f"{ev['type']}: {name} = {value!r}"
    return None

class EventStream:
    """One subscriber on events.sock, read by a background thread."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.frames = queue.Queue()
        self.seen = []
        self.problems = []
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                prefix = self._recv_exact(4)
                if prefix is None:
                    break
                (length,) = struct.unpack(">I", prefix)
                body = self._recv_exact(length)
                if body is None:
                    break
                env = json.loads(body)
                problem = envelope_problem(env)
                if problem:
                    self.problems.append(problem)
                self.frames.put(env)
        except OSError:
            pass
        finally:
            self.closed.set()

    def wait_for(self, predicate, timeout=5.0):
        """The first envelope (received from now on or already buffered) for which predicate holds."""
        for env in self.seen:
            if predicate(env):
                return env
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("expected event did not arrive; got " + json.dumps(self.seen[-10:]))
            try:
                env = self.frames.get(timeout=remaining)
            except queue.Empty:
                continue
            self.seen.append(env)
            if predicate(env):
                return env

    def wait_type(self, type_, timeout=5.0, **fields):
        def match(env):
            ev = env["event"]
            return ev["type"] == type_ and all(ev.get(k) == v for k, v in fields.items())
        return self.wait_for(match, timeout)

    def clear(self):
        while True:
            try:
                self.seen.append(self.frames.get_nowait())
            except queue.Empty:
                break
        self.seen = []

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------- the process

class Backend:
    def __init__(self, dev=False, args=(), db=None, sock_dir=None):
        self.binary = require_binary()
        self.dir = sock_dir or tempfile.mkdtemp(prefix="olvesrv", dir="/tmp")
        self.db = db or os.path.join(self.dir, "chat.db")
        self.dev = dev
        self.args = list(args)
        self.proc = None
        self.log_path = os.path.join(self.dir, "server.log")
        self.streams = []

    @property
    def rpc_sock(self):
        return os.path.join(self.dir, "olve_assistance", "rpc.sock")

    @property
    def events_sock(self):
        return os.path.join(self.dir, "olve_assistance", "events.sock")

    def command(self):
        cmd = [str(self.binary), "--db", self.db] + self.args
        if self.dev:
            cmd.append("--dev")
        return cmd

    def env(self):
        env = dict(os.environ)
        env["OLVE_SOCKET_DIR"] = self.dir
        env["NO_COLOR"] = "1"
        env.pop("OLVE_LOG", None)
        return env

    def start(self):
        for p in (self.rpc_sock, self.events_sock):
            if os.path.exists(p):
                os.unlink(p)
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(), env=self.env(), stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}: {self.log_text()}")
            if os.path.exists(self.rpc_sock) and os.path.exists(self.events_sock):
                try:
                    self.post(b'{"jsonrpc":"2.0","id":0,"method":"system.ping"}')
                    return self
                except OSError:
                    pass
            time.sleep(0.01)
        raise AssertionError("server did not come up: " + self.log_text())

    def stop(self):
        problems = [p for s in self.streams for p in s.problems]
        for s in self.streams:
            s.close()
        self.streams = []
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        crashed = self.proc is not None and self.proc.returncode not in (0, -15)
        self.proc = None
        if crashed:
            raise AssertionError("server ended abnormally: " + self.log_text())
        if problems:
            raise AssertionError("events the UI server would refuse: " + "; ".join(problems))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    # ---- raw traffic

    def post(self, body, user=None, extra_headers=()):
        status, headers, payload = post_rpc_bytes(self.rpc_sock, body, user, extra_headers)
        return status, headers, payload

    def get(self, path, headers=()):
        head = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        for name, value in headers:
            head += f"{name}: {value}\r\n"
        return http_exchange(self.rpc_sock, (head + "\r\n").encode())

    # ---- JSON-RPC

    def answer(self, method, params=None, user=None):
        request = {"jsonrpc": "2.0", "id": 7, "method": method}
        if params is not None:
            request["params"] = params
        status, headers, body = self.post(json.dumps(request).encode(), user)
        if status != 200:
            raise AssertionError(f"{method}: HTTP {status} {body[:300]!r}")
        doc = json.loads(body)
        if doc.get("id") != 7 or doc.get("jsonrpc") != "2.0":
            raise AssertionError(f"{method}: malformed answer {doc}")
        return doc

    def rpc(self, method, params=None, user=None):
        doc = self.answer(method, params, user)
        if "error" in doc:
            raise RpcFailure(doc["error"]["code"], doc["error"]["message"], method)
        result = doc["result"]
        self.check_result(method, result)
        return result

    def error(self, method, params=None, user=None):
        """The (code, message) of a call that must fail."""
        doc = self.answer(method, params, user)
        if "error" not in doc:
            raise AssertionError(f"{method} succeeded but should have failed: {doc['result']}")
        return doc["error"]["code"], doc["error"]["message"]

    def discovered(self):
        key = str(self.binary)
        if key not in _DISCOVERED:
            doc = self.answer("rpc.discover", {}, None if self.dev else self.any_identity())
            if "error" in doc:
                return None
            _DISCOVERED[key] = {m["name"]: m for m in doc["result"]["methods"]}
        return _DISCOVERED[key]

    def any_identity(self):
        return getattr(self, "identity_for_discovery", None)

    def check_result(self, method, result):
        methods = self.discovered()
        if methods is None:
            return
        entry = methods.get(method)
        if entry is None:
            raise AssertionError(f"{method} answered but is not in rpc.discover")
        problem = schema_problem(result, entry["result"]["schema"])
        if problem:
            raise AssertionError(f"{method} result breaks its published schema: {problem}")

    # ---- events

    def subscribe(self):
        before = self.log_text().count("events subscriber connected")
        stream = EventStream(self.events_sock)
        self.streams.append(stream)
        # The server accepts on its own loop; wait until it has logged the new subscriber.
        deadline = time.monotonic() + 5
        while self.log_text().count("events subscriber connected") <= before:
            if time.monotonic() > deadline:
                raise AssertionError("subscriber was not accepted: " + self.log_text())
            time.sleep(0.005)
        return stream


class World:
    """Four users, a workspace and #general holding all of them, built through the API.

    Users are registered through their own identity (an X-Olve-User that names
    no user yet may create itself, bound to that identity alone), as a front
    proxy's users would be; their e-mails are then set by alice while the
    store is still being set up (nobody holds the admin right yet).
    """

    NAMES = [("alice", "Alice Andersen"), ("bob", "Bob Brennan"), ("carol", "Carol Castillo"),
             ("dave", "Dave Dubois")]

    def __init__(self, backend, with_admin=True):
        self.b = backend
        self.ids = {}
        for alias, name in self.NAMES:
            user = backend.rpc("user.create", {"name": name, "alias": alias}, user=alias)
            self.ids[alias] = user["id"]
            if backend.any_identity() is None:
                backend.identity_for_discovery = alias
        for alias, _ in self.NAMES:
            backend.rpc("user.update", {"id": self.ids[alias], "email": f"{alias}@example.com"}, user="alice")
        self.alice, self.bob, self.carol, self.dave = (self.ids[a] for a, _ in self.NAMES)
        self.ws = backend.rpc("workspace.create", {"name": "Team", "description": "test workspace"}, user="alice")["id"]
        self.general = backend.rpc("channel.create", {
            "workspace_id": self.ws, "name": "general", "description": "General discussion",
            "members": [self.bob, self.carol, self.dave]}, user="alice")["id"]
        if with_admin:
            group = backend.rpc("group.create", {"name": "Administrators"}, user="alice")["id"]
            backend.rpc("group.member.add", {"group_id": group, "member_id": self.alice}, user="alice")
            backend.rpc("group.rights.set", {"group_id": group, "rights": [{"right": "admin"}]}, user="alice")
            self.admin_group = group

    def channel(self, name, creator="alice", members=(), private=False):
        return self.b.rpc("channel.create", {
            "workspace_id": self.ws, "name": name, "is_private": private,
            "members": [self.ids[m] for m in members]}, user=creator)["id"]

    def send(self, who, channel, content, **extra):
        params = {"channel_id": channel, "content": content}
        params.update(extra)
        return self.b.rpc("message.send", params, user=who)

    def fence(self, stream):
        """Waits until every event published so far has reached `stream`.

        Events leave in publish order, so once a fresh marker event arrives,
        everything published before it has arrived too.
        """
        if not hasattr(self, "fence_channel"):
            # A workspace of its own, so the tests' changes to the world leave it alone.
            ws = self.b.rpc("workspace.create", {"name": "fence"}, user="dave")["id"]
            self.fence_channel = self.b.rpc("channel.create", {"workspace_id": ws, "name": "fence",
                                                               "members": [self.alice]}, user="dave")["id"]
        token = uuid.uuid4().hex
        self.b.rpc("channel.update", {"id": self.fence_channel, "description": token}, user="dave")
        return stream.wait_for(lambda env: env["event"]["type"] == "channel.updated"
                               and env["event"]["channel"].get("description") == token)

    def published(self, stream, action):
        """The envelopes published while `action` runs, in order."""
        self.fence(stream)
        stream.clear()
        action()
        marker = self.fence(stream)
        return stream.seen[:stream.seen.index(marker)]


class BackendTest(unittest.TestCase):
    """A fresh server (non-development mode) and world for every test."""

    dev = False
    args = ()
    with_world = True
    with_admin = True

    def setUp(self):
        self.b = Backend(dev=self.dev, args=self.args)
        self.addCleanup(self.b.cleanup)
        self.b.start()
        self.addCleanup(self.b.stop)
        if self.with_world:
            self.w = World(self.b, with_admin=self.with_admin)

    def assertRpcError(self, expected_code, method, params=None, user=None, contains=None):
        code, message = self.b.error(method, params, user)
        self.assertEqual(code, expected_code, message)
        if contains is not None:
            self.assertIn(contains, message)
        return message
