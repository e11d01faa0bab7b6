"""The real-time channel, black box: a browser's WebSocket on /ws/user/{id},
a stand-in backend on rpc.sock (identity, presence, typing relay) and a
stand-in event stream on events.sock (length-prefixed envelopes)."""

import datetime
import itertools
import json
import re
import socket
import struct
import threading
import time
import unittest

from backend_stub import BackendStub, CloseNow, Reply
from events_stub import EventsStub, envelope_body, events_sock_path, frame
from harness import Server, parse_log_line, require_binary, strip_ansi
from ws_client import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, WsClient,
                       WsClosed, accept_value, encode_frame, handshake_headers, new_key)

TEXT_PLAIN = "text/plain; charset=utf-8"
ROUTES = "olve_assistance_ui::routes"
SUBSCRIBER = "olve_assistance_ui::event_subscriber"

RPC_HEAD = (b"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: ")
NULL_RESULT = b'HTTP/1.1 200 OK\r\n\r\n{"jsonrpc":"2.0","id":1,"result":null}'
UNKNOWN_IDENTITY = (b'HTTP/1.1 200 OK\r\n\r\n'
                    b'{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"unknown user"}}')

MALFORMED_PREFIX = "malformed envelope on events.sock; dropping error="
RECONNECT_PREFIX = "events.sock reader exited, reconnecting error="
CLEAN_EOF = "events.sock reader: clean EOF, reconnecting"
ENOENT = "No such file or directory (os error 2)"

PING_RE = re.compile(r'^\{"ts":(0|[1-9][0-9]*),"type":"ping"\}$')

_user_ids = itertools.count(100)


def fresh_user():
    """A user id no other test has used on the shared servers."""
    return next(_user_ids)


def rpc_request(body, user=None):
    """The bytes the backend must receive for one call of the server's own."""
    line = b"" if user is None else b"X-Olve-User: " + user + b"\r\n"
    return RPC_HEAD + str(len(body)).encode() + b"\r\nConnection: close\r\n" + line + b"\r\n" + body


def call_body(method, params):
    return ('{"id":1,"jsonrpc":"2.0","method":"' + method + '","params":' + params + "}").encode()


def user_me_request(identity):
    return rpc_request(call_body("user.me", "{}"), identity)


def presence_request(user, online):
    return rpc_request(call_body(
        "presence.mark_connection",
        '{"caller_id":%d,"online":%s,"user_id":%d}' % (user, "true" if online else "false", user)))


def typing_request(caller, channel, kind, name_json):
    """`name_json` is the user name as JSON bytes, exactly as it must be sent."""
    params = (b'{"caller_id":%d,"channel_id":%d,"kind":"%s","user_name":'
              % (caller, channel, kind.encode()) + name_json + b"}")
    return rpc_request(b'{"id":1,"jsonrpc":"2.0","method":"typing.relay","params":' + params + b"}")


def me_answer(uid, status=b"HTTP/1.1 200 OK"):
    return (status + b'\r\n\r\n{"jsonrpc":"2.0","id":1,"result":{"user":{"id":' + uid + b"}}}")


def header_value(head, name):
    for line in head.split(b"\r\n")[1:]:
        n, sep, v = line.partition(b":")
        if sep and n.lower() == name:
            return v[1:] if v.startswith(b" ") else v
    return None


def request_method(exchange):
    try:
        return json.loads(exchange.body.decode("utf-8")).get("method")
    except ValueError:
        return None


def log_time(ts):
    return datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def wait_until(predicate, timeout=5.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Realtime:
    """The server with stand-ins on rpc.sock and events.sock.

    The rpc stand-in answers "user.me" for the identity user-<n> with id n,
    for identities listed in `answers` with the given bytes (or action), and
    with an error for anything else; every other method gets a null result.
    """

    def __init__(self, env=None, rpc=True, events=True):
        self.server = Server(env=env)
        self.sock_dir = self.server.sock_dir
        self.answers = {}
        self.rpc = None
        self.events = None
        try:
            if rpc:
                self.rpc = BackendStub(self.sock_dir)
                self.rpc.script = self._answer
                self.rpc.start()
            if events:
                self.events = EventsStub(self.sock_dir).listen()
        except Exception:
            self.stop()
            raise

    def start(self):
        try:
            self.server.start()
            if self.events is not None:
                self.events.wait_connections(1)
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        if self.rpc is not None:
            self.rpc.stop()
        if self.events is not None:
            self.events.stop()
        self.server.stop()

    def _answer(self, request):
        head, _, body = request.partition(b"\r\n\r\n")
        try:
            method = json.loads(body.decode("utf-8")).get("method")
        except ValueError:
            method = None
        if method != "user.me":
            return Reply(NULL_RESULT)
        identity = header_value(head, b"x-olve-user")
        if identity in self.answers:
            action = self.answers[identity]
            return Reply(action) if isinstance(action, bytes) else action
        m = re.fullmatch(rb"user-(\d+)", identity or b"")
        if m:
            return Reply(me_answer(m.group(1)))
        return Reply(UNKNOWN_IDENTITY)

    # -- WebSockets --------------------------------------------------------

    def target(self, user, resume_from=None, query=None):
        t = f"/ws/user/{user}"
        if query is not None:
            t += "?" + query
        elif resume_from is not None:
            t += f"?resume_from={resume_from}"
        return t

    def try_open(self, user, resume_from=None, identity=None, query=None, headers=(), **kw):
        """Handshake for `user`; identity None means user-<user>, b"" none at all."""
        ident = b"user-%d" % user if identity is None and isinstance(user, int) else identity
        hdrs = list(headers)
        if ident:
            hdrs.append(("x-olve-user", ident))
        return WsClient.try_connect(self.server.sock_path, self.target(user, resume_from, query),
                                    hdrs, **kw)

    def open(self, user, resume_from=None, ready=True, **kw):
        """An admitted connection; with `ready`, returns once the server counts it."""
        before = self.active() if ready else None
        resp, client = self.try_open(user, resume_from, **kw)
        if client is None:
            raise AssertionError(f"connection for user {user} refused: {resp!r}")
        if ready:
            self.wait_active(before + 1)
        return client

    # -- observation -------------------------------------------------------

    def health(self):
        resp = self.server.request("GET", "/health")
        assert resp.status == 200, resp
        return json.loads(resp.body)

    def active(self):
        return self.health()["active_ws_connections"]

    def wait_active(self, n, timeout=5.0):
        got = wait_until(lambda: self.active() == n, timeout)
        if not got:
            raise AssertionError(f"active_ws_connections is {self.active()}, expected {n}")

    def calls(self, method=None):
        """Complete requests the rpc stand-in received, optionally of one method."""
        out = []
        for ex in list(self.rpc.exchanges):
            if not ex.request_complete.is_set():
                continue
            if method is None or request_method(ex) == method:
                out.append(ex.request)
        return out

    def wait_calls(self, method, n, timeout=5.0):
        got = wait_until(lambda: len(self.calls(method)) >= n, timeout)
        calls = self.calls(method)
        if not got:
            raise AssertionError(f"{len(calls)} {method} call(s), expected {n}; "
                                 f"last ones: {calls[-3:]!r}")
        return calls

    def logs(self, target=None, level=None):
        """(timestamp, level, message) of the log lines, optionally filtered."""
        out = []
        for line in self.server.lines():
            p = parse_log_line(strip_ansi(line))
            if p and (target is None or p[2] == target) and (level is None or p[1] == level):
                out.append((p[0], p[1], p[3]))
        return out

    def messages(self, target=None, level=None):
        return [m for _, _, m in self.logs(target, level)]

    def wait_log(self, target, level, message, count=1, timeout=5.0):
        """Wait until `message` (exact) has been logged `count` times; returns
        the matching (timestamp, level, message) entries."""
        def found():
            hits = [e for e in self.logs(target, level) if e[2] == message]
            return hits if len(hits) >= count else None
        hits = wait_until(found, timeout)
        if not hits:
            raise AssertionError(f"{level} {target}: {message!r} not logged {count} time(s); "
                                 f"log:\n" + "\n".join(self.server.lines()))
        return hits

    def publish(self, recipients, event):
        self.events.send_envelope(recipients, event)


class RealtimeCase(unittest.TestCase):
    """One server with both stand-ins for the whole class."""

    env = None
    with_events = True

    @classmethod
    def setUpClass(cls):
        require_binary()
        cls.rt = Realtime(env=cls.env, events=cls.with_events).start()

    @classmethod
    def tearDownClass(cls):
        cls.rt.stop()

    def setUp(self):
        self.rt.wait_active(0)
        self.rt.answers.clear()

    def open(self, user, resume_from=None, **kw):
        client = self.rt.open(user, resume_from, **kw)
        self.addCleanup(client.abort)
        return client

    def close_all(self, *clients):
        for c in clients:
            c.abort()
        self.rt.wait_active(0)

    def assert_refused(self, resp, status, body, head=False):
        self.assertEqual(resp.status, status, resp)
        self.assertEqual(resp.header("content-type"), TEXT_PLAIN, resp)
        if not head:
            self.assertEqual(resp.body, body.encode(), resp)


# ---------------------------------------------------------------------------
# Admission
# ---------------------------------------------------------------------------

class AdmissionTest(RealtimeCase):
    """Who may open /ws/user/{id}, in enforced mode."""

    with_events = False

    def test_unreadable_path_or_query_is_refused_before_anything_else(self):
        bad_query = "Failed to deserialize query string: "
        cases = [
            ("/ws/user/abc", "Invalid URL: Cannot parse `user_id` with value `abc` to a `u64`"),
            ("/ws/user/18446744073709551616",
             "Invalid URL: Cannot parse `user_id` with value `18446744073709551616` to a `u64`"),
            ("/ws/user/-1", "Invalid URL: Cannot parse `user_id` with value `-1` to a `u64`"),
            ("/ws/user/abc?resume_from=x",
             "Invalid URL: Cannot parse `user_id` with value `abc` to a `u64`"),
            ("/ws/user/7?resume_from=x", bad_query + "invalid digit found in string"),
            ("/ws/user/7?resume_from=-1", bad_query + "invalid digit found in string"),
            ("/ws/user/7?resume_from=1.5", bad_query + "invalid digit found in string"),
            ("/ws/user/7?resume_from=1&resume_from=2", bad_query + "duplicate field `resume_from`"),
            ("/ws/user/7?resume_from=", bad_query + "cannot parse integer from empty string"),
            ("/ws/user/7?resume_from=18446744073709551616",
             bad_query + "number too large to fit in target type"),
        ]
        variants = [
            ("full handshake with identity", "GET",
             handshake_headers(new_key(), [("x-olve-user", "user-7")])),
            ("plain GET without identity", "GET", []),
            ("HEAD", "HEAD", handshake_headers(new_key())),
        ]
        calls_before = len(self.rt.calls("user.me"))
        for target, text in cases:
            for vname, method, headers in variants:
                with self.subTest(target=target, variant=vname):
                    resp, client = WsClient.try_connect(self.rt.server.sock_path, target,
                                                        method=method, raw_headers=headers)
                    self.assertIsNone(client)
                    self.assert_refused(resp, 400, text, head=(method == "HEAD"))
        self.assertEqual(len(self.rt.calls("user.me")), calls_before,
                         "the backend must not be asked")

    def test_handshake_checks_in_order(self):
        key = new_key()
        full = {"connection": ("Connection", "Upgrade"), "upgrade": ("Upgrade", "websocket"),
                "key": ("Sec-WebSocket-Key", key), "version": ("Sec-WebSocket-Version", "13")}

        def hdrs(**changes):
            out = []
            for name, line in full.items():
                if name in changes:
                    if changes[name] is not None:
                        out.append((line[0], changes[name]))
                else:
                    out.append(line)
            return out

        conn_err = "Connection header did not include 'upgrade'"
        up_err = "`Upgrade` header did not include 'websocket'"
        key_err = "`Sec-WebSocket-Key` header missing"
        ver_err = "`Sec-WebSocket-Version` header did not include '13'"
        method_err = "Request method must be `GET`"
        # Valid handshakes reach the identity check: without x-olve-user that
        # is the 403 of enforced mode.
        ok = (403, "authentication required")
        cases = [
            ("HEAD", "HEAD", hdrs(), (405, method_err)),
            ("HEAD without any handshake header", "HEAD", [], (405, method_err)),
            ("no Connection", "GET", hdrs(connection=None), (400, conn_err)),
            ("Connection keep-alive", "GET", hdrs(connection="keep-alive"), (400, conn_err)),
            ("Connection list with Upgrade", "GET", hdrs(connection="keep-alive, Upgrade"), ok),
            ("Connection in capitals", "GET", hdrs(connection="UPGRADE"), ok),
            ("Connection containing upgrade in a word", "GET", hdrs(connection="upgraded"), ok),
            ("no Upgrade", "GET", hdrs(upgrade=None), (400, up_err)),
            ("Upgrade h2c", "GET", hdrs(upgrade="h2c"), (400, up_err)),
            ("Upgrade list", "GET", hdrs(upgrade="websocket, h2c"), (400, up_err)),
            ("Upgrade mixed case", "GET", hdrs(upgrade="WebSocket"), ok),
            ("no key", "GET", hdrs(key=None), (400, key_err)),
            ("no version", "GET", hdrs(version=None), (400, ver_err)),
            ("version 8", "GET", hdrs(version="8"), (400, ver_err)),
            ("version 13 and 8", "GET", hdrs(version="13, 8"), (400, ver_err)),
            ("no Connection and no key", "GET", hdrs(connection=None, key=None), (400, conn_err)),
            ("bad Upgrade and bad version", "GET", hdrs(upgrade="h2c", version="8"), (400, up_err)),
            ("no key and bad version", "GET", hdrs(key=None, version="8"), (400, key_err)),
            ("nothing at all", "GET", [], (400, conn_err)),
        ]
        calls_before = len(self.rt.calls("user.me"))
        for name, method, headers, (status, text) in cases:
            with self.subTest(name):
                resp, client = WsClient.try_connect(self.rt.server.sock_path, "/ws/user/7",
                                                    method=method, raw_headers=headers)
                self.assertIsNone(client)
                self.assert_refused(resp, status, text, head=(method == "HEAD"))
                if method == "HEAD":
                    self.assertEqual(resp.body, b"")
        self.assertEqual(len(self.rt.calls("user.me")), calls_before,
                         "the backend must not be asked")

    def test_accepted_handshake_answer(self):
        user = fresh_user()
        for name, extra in [("plain", []),
                            ("subprotocol offered", [("Sec-WebSocket-Protocol", "chat, json")])]:
            with self.subTest(name):
                key = new_key()
                client = self.open(user, key=key, headers=extra)
                resp = client.response
                self.assertEqual(resp.status, 101, resp)
                self.assertEqual(resp.header("sec-websocket-accept"), accept_value(key))
                self.assertEqual((resp.header("upgrade") or "").lower(), "websocket")
                self.assertIn("upgrade", (resp.header("connection") or "").lower())
                self.assertIsNone(resp.header("sec-websocket-protocol"), resp)
                self.close_all(client)

    def test_identity_resolution(self):
        """Answers of "user.me" for the identity in x-olve-user."""
        mismatch = "user_id mismatch"
        unresolved = "cannot resolve identity"
        big = 18446744073709551615
        cases = [
            # (name, path user, backend answer, expected: None = admitted, else 403 text)
            ("own id", 7, me_answer(b"7"), None),
            ("largest id", big, me_answer(b"18446744073709551615"), None),
            ("extra members", 7, b'HTTP/1.1 200 OK\r\n\r\n{"jsonrpc":"2.0","id":1,'
                                 b'"result":{"x":1,"user":{"name":"Ann","id":7}}}', None),
            ("error status with a result", 7,
             me_answer(b"7", b"HTTP/1.1 500 Internal Server Error"), None),
            ("white space around the document", 7, b'HTTP/1.1 200 OK\r\n\r\n \n{"result":'
                                                   b'{"user":{"id":7}}}\r\n', None),
            ("other user", 7, me_answer(b"8"), mismatch),
            ("id zero for user 7", 7, me_answer(b"0"), mismatch),
            ("id as a fraction", 7, me_answer(b"7.0"), unresolved),
            ("id as a string", 7, me_answer(b'"7"'), unresolved),
            ("negative id", 7, me_answer(b"-7"), unresolved),
            ("id beyond 64 bits", 7, me_answer(b"18446744073709551623"), unresolved),
            ("null id", 7, me_answer(b"null"), unresolved),
            ("null result", 7, NULL_RESULT, unresolved),
            ("result without user", 7, b'HTTP/1.1 200 OK\r\n\r\n{"result":{"id":7}}', unresolved),
            ("user without id", 7, b'HTTP/1.1 200 OK\r\n\r\n{"result":{"user":{}}}', unresolved),
            ("user is not an object", 7, b'HTTP/1.1 200 OK\r\n\r\n{"result":{"user":7}}',
             unresolved),
            ("error member", 7, UNKNOWN_IDENTITY, unresolved),
            ("no empty line", 7, b'HTTP/1.1 200 OK\r\n{"result":{"user":{"id":7}}}', unresolved),
            ("trailing text", 7, me_answer(b"7") + b" x", unresolved),
            ("chunked body", 7, b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                                b'1b\r\n{"result":{"user":{"id":7}}}\r\n0\r\n\r\n', unresolved),
            ("document is not an object", 7, b"HTTP/1.1 200 OK\r\n\r\n[7]", unresolved),
            ("closed without answer", 7, CloseNow(), unresolved),
        ]
        for index, (name, path_user, answer, refusal) in enumerate(cases):
            with self.subTest(name):
                identity = b"case-%d" % index
                self.rt.answers[identity] = answer
                n_before = len(self.rt.calls("user.me"))
                warn_before = len(self.rt.messages(ROUTES, "WARN"))
                resp, client = self.rt.try_open(path_user, identity=identity)
                calls = self.rt.calls("user.me")
                self.assertEqual(calls[n_before:], [user_me_request(identity)])
                if refusal is None:
                    self.assertIsNotNone(client, resp)
                    self.assertEqual(resp.status, 101)
                    self.close_all(client)
                    self.assertEqual(len(self.rt.messages(ROUTES, "WARN")), warn_before)
                    continue
                self.assertIsNone(client)
                self.assert_refused(resp, 403, refusal)
                if refusal == mismatch:
                    warn = ("User WS rejected: identity mismatch (path user_id=%d, olve_user=%s)"
                            % (path_user, identity.decode()))
                else:
                    warn = "User WS rejected: cannot resolve identity for user=" + identity.decode()
                self.rt.wait_log(ROUTES, "WARN", warn)
                self.assertEqual(len(self.rt.messages(ROUTES, "WARN")), warn_before + 1)
                self.assertEqual(self.rt.active(), 0)

    def test_identity_header_forms(self):
        """What reaches the backend as X-Olve-User, and a missing identity."""
        user = fresh_user()
        me = me_answer(str(user).encode())
        cases = [
            # (name, header lines, identity the backend sees or None when not asked)
            ("absent", [], None),
            ("byte above 0x7e", [("x-olve-user", b"ann\x80")], None),
            ("tab and space kept", [("x-olve-user", b"ann\tvan smith")], b"ann\tvan smith"),
            ("empty value", [("x-olve-user", b"")], b""),
            ("upper-case name", [("X-OLVE-USER", b"Ann")], b"Ann"),
            ("first of two", [("x-olve-user", b"first"), ("x-olve-user", b"second")], b"first"),
        ]
        for name, lines, seen in cases:
            with self.subTest(name):
                if seen is not None:
                    self.rt.answers[seen] = me
                before = len(self.rt.calls("user.me"))
                warn_before = len(self.rt.messages(ROUTES, "WARN"))
                resp, client = self.rt.try_open(user, identity=b"", headers=lines)
                if seen is None:
                    self.assertIsNone(client)
                    self.assert_refused(resp, 403, "authentication required")
                    self.assertEqual(len(self.rt.calls("user.me")), before,
                                     "backend must not be asked")
                    self.assertEqual(len(self.rt.messages(ROUTES, "WARN")), warn_before)
                    continue
                self.assertIsNotNone(client, resp)
                self.assertEqual(self.rt.calls("user.me")[before:], [user_me_request(seen)])
                self.close_all(client)

    def test_accepted_query_forms(self):
        """The resume point reaches the session: with one and an empty buffer
        the first frame is "no_buffer"; without one nothing is sent."""
        no_buffer = '{"reason":"no_buffer","type":"resume.failed"}'
        cases = [
            ("no query", None, None),
            ("empty query", "", None),
            ("other parameter only", "foo=bar", None),
            ("resume point and other parameter", "x=1&resume_from=3", no_buffer),
            ("resume point zero", "resume_from=0", no_buffer),
            ("largest resume point", "resume_from=18446744073709551615", no_buffer),
        ]
        for name, query, first in cases:
            with self.subTest(name):
                user = fresh_user()
                client = self.open(user, query=query)
                if first is None:
                    self.assertTrue(client.quiet_for(0.3), client.buf)
                else:
                    self.assertEqual(client.recv_text(), first)
                    self.assertTrue(client.quiet_for(0.2))
                self.close_all(client)


class DevModeAdmissionTest(RealtimeCase):
    env = {"CORDYL_AUTH_MODE": "dev"}
    with_events = False

    def test_missing_or_unresolvable_identity_is_admitted_mismatch_is_not(self):
        user = fresh_user()
        self.rt.answers[b"ghost"] = UNKNOWN_IDENTITY
        self.rt.answers[b"broken"] = b"garbage"
        self.rt.answers[b"other"] = me_answer(str(user + 1).encode())
        cases = [
            ("no identity", b"", None),
            ("unknown identity", b"ghost", None),
            ("unreadable answer", b"broken", None),
            ("own identity", b"user-%d" % user, None),
            ("another user's identity", b"other", "user_id mismatch"),
        ]
        for name, identity, refusal in cases:
            with self.subTest(name):
                resp, client = self.rt.try_open(user, identity=identity, resume_from=0)
                if refusal is None:
                    self.assertIsNotNone(client, resp)
                    # The session acts for the path's user.
                    self.assertEqual(client.recv_text(),
                                     '{"reason":"no_buffer","type":"resume.failed"}')
                    self.rt.wait_active(1)
                    self.close_all(client)
                else:
                    self.assertIsNone(client)
                    self.assert_refused(resp, 403, refusal)
                    self.rt.wait_log(ROUTES, "WARN",
                                     "User WS rejected: identity mismatch (path user_id=%d, "
                                     "olve_user=other)" % user)
        self.assertNotIn("User WS rejected: cannot resolve identity for user=ghost",
                         self.rt.messages(ROUTES))


class AuthModeValueTest(unittest.TestCase):
    """Only the exact value "dev" admits callers without an identity."""

    def test_mode_values(self):
        require_binary()
        cases = [("dev", True), ("Dev", False), ("DEV", False), ("development", False),
                 ("", False), (" dev", False), (None, False)]
        for value, admitted in cases:
            with self.subTest(value=value):
                rt = Realtime(env={"CORDYL_AUTH_MODE": value}, rpc=False, events=False).start()
                try:
                    resp, client = rt.try_open(5, identity=b"")
                    if admitted:
                        self.assertIsNotNone(client, resp)
                        client.abort()
                    else:
                        self.assertIsNone(client)
                        self.assertEqual(resp.status, 403)
                        self.assertEqual(resp.body, b"authentication required")
                finally:
                    rt.stop()


class NoBackendTest(unittest.TestCase):
    """rpc.sock absent: identities cannot be resolved; presence calls fail quietly."""

    def test_unreachable_backend(self):
        require_binary()
        for mode, admitted in [(None, False), ("dev", True)]:
            with self.subTest(mode=mode):
                rt = Realtime(env={"CORDYL_AUTH_MODE": mode}, rpc=False).start()
                try:
                    resp, client = rt.try_open(9, identity=b"ann")
                    if not admitted:
                        self.assertIsNone(client)
                        self.assertEqual(resp.status, 403)
                        self.assertEqual(resp.body, b"cannot resolve identity")
                        rt.wait_log(ROUTES, "WARN",
                                    "User WS rejected: cannot resolve identity for user=ann")
                        continue
                    self.assertIsNotNone(client, resp)
                    rt.wait_active(1)
                    rt.publish([9], {"type": "channel.removed", "channel_id": 4})
                    self.assertEqual(client.recv_text(),
                                     '{"seq":1,"type":"channel.removed","channel_id":4}')
                    client.send_json({"type": "typing.start", "channel_id": 4})
                    client.send_ping(b"still here")
                    pong = client.recv_frame()
                    self.assertEqual((pong.opcode, pong.payload), (OP_PONG, b"still here"))
                    client.abort()
                    rt.wait_active(0)
                    self.assertFalse([m for m in rt.messages(ROUTES) if "rejected" in m])
                finally:
                    rt.stop()


# ---------------------------------------------------------------------------
# Events to the browser
# ---------------------------------------------------------------------------

# (name, event JSON as the backend writes it, the frame after `{"seq":N,`)
WIRE_FORMS = [
    ("message.created members sorted at every depth",
     r'{"type":"message.created","message":{"z":1,"a":{"d":2,"c":[3,{"y":1,"x":2}]},'
     r'"n":null,"t":true,"m":"x"}}',
     r'"type":"message.created","message":{"a":{"c":[3,{"x":2,"y":1}],"d":2},"m":"x",'
     r'"n":null,"t":true,"z":1}}'),
    ("numbers kept as written",
     r'{"type":"message.updated","message":{"p":1.50,"e":1e3,"big":18446744073709551615,'
     r'"neg":-9223372036854775808,"f":-0.25,"l":[1.0,2E-3,0]}}',
     r'"type":"message.updated","message":{"big":18446744073709551615,"e":1e3,"f":-0.25,'
     r'"l":[1.0,2E-3,0],"neg":-9223372036854775808,"p":1.50}}'),
    ("repeated key keeps the last value",
     r'{"type":"message.updated","message":{"a":1,"b":{"c":1,"c":{"d":0}},"a":[2]}}',
     r'"type":"message.updated","message":{"a":[2],"b":{"c":{"d":0}}}}'),
    ("type after the fields",
     r'{"message_id":5,"channel_id":12,"type":"message.deleted"}',
     r'"type":"message.deleted","message_id":5,"channel_id":12}'),
    ("fields in declaration order",
     r'{"type":"message.reacted","reactions":[{"users":[1,2],"emoji":"\ud83d\udc4d"}],'
     r'"channel_id":12,"message_id":5}',
     '"type":"message.reacted","message_id":5,"channel_id":12,'
     '"reactions":[{"emoji":"\U0001f44d","users":[1,2]}]}'),
    ("largest and smallest ids, false",
     r'{"type":"message.pin_updated","message_id":18446744073709551615,"channel_id":0,'
     r'"pinned":false}',
     r'"type":"message.pin_updated","message_id":18446744073709551615,"channel_id":0,'
     r'"pinned":false}'),
    ("extra member dropped, string escapes",
     r'{"type":"typing.start","user_name":"Zo\u00eb \"Q\" \\ \/ ' + "\u2028" + r'",'
     r'"extra":{"x":1},"user_id":3,"channel_id":12}',
     '"type":"typing.start","channel_id":12,"user_id":3,'
     '"user_name":"Zo\u00eb \\"Q\\" \\\\ / \u2028"}'),
    ("control characters escaped",
     r'{"type":"typing.start","channel_id":1,"user_id":2,"user_name":"a\u0001b\u0010c"}',
     r'"type":"typing.start","channel_id":1,"user_id":2,"user_name":"a\u0001b\u0010c"}'),
    ("white space between tokens",
     '{ "type" : "typing.stop" ,\n\t"channel_id" : 12 , "user_id":3 }',
     r'"type":"typing.stop","channel_id":12,"user_id":3}'),
    ("huddle room",
     r'{"type":"huddle.started_or_joined","room":{"participants":[{"id":2},{"id":1}],'
     r'"id":9,"active":true}}',
     r'"type":"huddle.started_or_joined","room":{"active":true,"id":9,'
     r'"participants":[{"id":2},{"id":1}]}}'),
    ("huddle participant left",
     r'{"type":"huddle.participant_left","user_id":4,"room_id":9}',
     r'"type":"huddle.participant_left","room_id":9,"user_id":4}'),
    ("huddle ended", r'{"type":"huddle.ended","room_id":9}', r'"type":"huddle.ended","room_id":9}'),
    ("presence with required fields only",
     r'{"status":"away","type":"presence.update","user_id":3}',
     r'"type":"presence.update","user_id":3,"status":"away","last_seen":null}'),
    ("presence with every field",
     r'{"type":"presence.update","status_text":"lunch","last_seen":"2025-06-01T12:00:00Z",'
     r'"status":"online","user_id":3}',
     r'"type":"presence.update","user_id":3,"status":"online",'
     r'"last_seen":"2025-06-01T12:00:00Z","status_text":"lunch"}'),
    ("presence with null optionals",
     r'{"type":"presence.update","user_id":3,"status":"dnd","last_seen":null,'
     r'"status_text":null}',
     r'"type":"presence.update","user_id":3,"status":"dnd","last_seen":null}'),
    ("viewing no channel (null)",
     r'{"type":"presence.viewing_channel","user_id":3,"channel_id":null}',
     r'"type":"presence.viewing_channel","user_id":3,"channel_id":null}'),
    ("viewing no channel (absent)",
     r'{"type":"presence.viewing_channel","user_id":3}',
     r'"type":"presence.viewing_channel","user_id":3,"channel_id":null}'),
    ("viewing a channel",
     r'{"channel_id":12,"type":"presence.viewing_channel","user_id":3}',
     r'"type":"presence.viewing_channel","user_id":3,"channel_id":12}'),
    ("read marker absent",
     r'{"type":"read.updated","channel_id":12,"user_id":3}',
     r'"type":"read.updated","user_id":3,"channel_id":12,"last_read_msg":null}'),
    ("read marker set",
     r'{"type":"read.updated","last_read_msg":99,"channel_id":12,"user_id":3}',
     r'"type":"read.updated","user_id":3,"channel_id":12,"last_read_msg":99}'),
    ("mention as a string", r'{"type":"mention.created","mention":"hi"}',
     r'"type":"mention.created","mention":"hi"}'),
    ("channel as null", r'{"type":"channel.added","channel":null}',
     r'"type":"channel.added","channel":null}'),
    ("channel object",
     r'{"type":"channel.updated","channel":{"name":"general","id":12,"topic":""}}',
     r'"type":"channel.updated","channel":{"id":12,"name":"general","topic":""}}'),
    ("channel removed", r'{"type":"channel.removed","channel_id":12}',
     r'"type":"channel.removed","channel_id":12}'),
    ("member left", r'{"user_id":3,"type":"channel.member_left","channel_id":12}',
     r'"type":"channel.member_left","channel_id":12,"user_id":3}'),
    ("archived",
     r'{"type":"channel.archived","archived_at":"2025-06-01T12:00:00Z","channel_id":12}',
     r'"type":"channel.archived","channel_id":12,"archived_at":"2025-06-01T12:00:00Z"}'),
]

TYPING_STOP = r'{"type":"typing.stop","channel_id":12,"user_id":3}'


def bad_envelopes(u):
    """(name, frame body) that must be dropped; `u` is the recipient."""
    r = b'"recipients":[%d]' % u
    stop = b'{"type":"typing.stop","channel_id":12,"user_id":3}'

    def env(event):
        return b"{" + r + b',"event":' + event + b"}"

    return [
        ("empty body", b""),
        ("not JSON", b"hello"),
        ("cut short", env(stop)[:-1]),
        ("text after the document", env(stop) + b" x"),
        ("two documents", env(stop) + env(stop)),
        ("array", b"[" + env(stop) + b"]"),
        ("no recipients", b'{"event":' + stop + b"}"),
        ("no event", b"{" + r + b"}"),
        ("recipients twice", b"{" + r + b"," + r + b',"event":' + stop + b"}"),
        ("event twice", env(stop + b',"event":' + stop)),
        ("recipients not a list", b'{"recipients":%d,"event":' % u + stop + b"}"),
        ("recipient as text", b'{"recipients":["%d"],"event":' % u + stop + b"}"),
        ("negative recipient", b'{"recipients":[%d,-1],"event":' % u + stop + b"}"),
        ("event not an object", env(b'"typing.stop"')),
        ("no type", env(b'{"channel_id":12,"user_id":3}')),
        ("type not text", env(b'{"type":7,"channel_id":12,"user_id":3}')),
        ("unknown type", env(b'{"type":"typing.pause","channel_id":12,"user_id":3}')),
        ("type in other case", env(b'{"type":"Typing.Stop","channel_id":12,"user_id":3}')),
        ("required string missing", env(b'{"type":"typing.start","channel_id":12,"user_id":3}')),
        ("required id missing", env(b'{"type":"typing.stop","channel_id":12}')),
        ("required any-JSON missing", env(b'{"type":"message.created"}')),
        ("negative id", env(b'{"type":"typing.stop","channel_id":12,"user_id":-1}')),
        ("fractional id", env(b'{"type":"typing.stop","channel_id":12,"user_id":3.5}')),
        ("id with exponent", env(b'{"type":"typing.stop","channel_id":12,"user_id":3e0}')),
        ("id beyond 64 bits",
         env(b'{"type":"typing.stop","channel_id":12,"user_id":18446744073709551616}')),
        ("id as text", env(b'{"type":"typing.stop","channel_id":12,"user_id":"3"}')),
        ("id null", env(b'{"type":"typing.stop","channel_id":12,"user_id":null}')),
        ("bool as text",
         env(b'{"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":"yes"}')),
        ("required string null", env(b'{"type":"presence.update","user_id":3,"status":null}')),
        ("string as number",
         env(b'{"type":"channel.archived","channel_id":12,"archived_at":5}')),
        ("optional id of wrong type",
         env(b'{"type":"read.updated","user_id":3,"channel_id":12,"last_read_msg":"9"}')),
        ("invalid UTF-8",
         env(b'{"type":"typing.start","channel_id":1,"user_id":2,"user_name":"\xff"}')),
    ]


class EventDeliveryTest(RealtimeCase):
    """Envelopes on events.sock reaching browsers as numbered frames."""

    def test_every_event_kind_is_written_in_its_wire_form(self):
        user = fresh_user()
        client = self.open(user)
        for seq, (name, event, expected) in enumerate(WIRE_FORMS, start=1):
            with self.subTest(name):
                self.rt.events.send_frame(envelope_body([user], event))
                self.assertEqual(client.recv_text(), '{"seq":%d,' % seq + expected)

    def test_malformed_envelopes_are_dropped_and_the_stream_goes_on(self):
        user = fresh_user()
        client = self.open(user)
        seq = 0

        def malformed_warnings():
            return [m for m in self.rt.messages(SUBSCRIBER, "WARN")
                    if m.startswith(MALFORMED_PREFIX)]

        for name, body in bad_envelopes(user):
            with self.subTest(name):
                before = len(malformed_warnings())
                self.rt.events.send_frame(body)
                self.rt.publish([user], {"type": "channel.removed", "channel_id": seq + 1000})
                seq += 1
                self.assertEqual(client.recv_text(),
                                 '{"seq":%d,"type":"channel.removed","channel_id":%d}'
                                 % (seq, seq + 999))
                wait_until(lambda: len(malformed_warnings()) > before, 2.0)
                warns = malformed_warnings()
                self.assertEqual(len(warns), before + 1, warns[before:])
                self.assertGreater(len(warns[-1]), len(MALFORMED_PREFIX), "error text missing")
        self.assertEqual(self.rt.events.count(), 1, "the connection must be kept")
        self.assertFalse([m for m in self.rt.messages(SUBSCRIBER)
                          if m.startswith(RECONNECT_PREFIX)])

    def test_envelope_forms_that_are_accepted(self):
        user = fresh_user()
        client = self.open(user)
        ev = TYPING_STOP.encode()
        r = b'"recipients":[%d]' % user
        cases = [
            ("white space around the document", b" \r\n\t{" + r + b',"event":' + ev + b"}\n "),
            ("event before recipients", b'{"event":' + ev + b"," + r + b"}"),
            ("unknown envelope member", b'{"v":2,' + r + b',"event":' + ev + b',"w":{"a":1}}'),
        ]
        for seq, (name, body) in enumerate(cases, start=1):
            with self.subTest(name):
                self.rt.events.send_frame(body)
                self.assertEqual(client.recv_text(), '{"seq":%d,' % seq + TYPING_STOP[1:])
        self.assertFalse([m for m in self.rt.messages(SUBSCRIBER, "WARN")
                          if m.startswith(MALFORMED_PREFIX)])

    def test_framing_on_the_stream(self):
        user = fresh_user()
        client = self.open(user)
        body = envelope_body([user], {"type": "huddle.ended", "room_id": 1})
        frames = [frame(envelope_body([user], {"type": "huddle.ended", "room_id": i}))
                  for i in range(2, 5)]
        # Prefix and body trickling in byte by byte.
        for b in frame(body):
            self.rt.events.send_raw(bytes([b]))
            time.sleep(0.005)
        self.assertEqual(client.recv_text(), '{"seq":1,"type":"huddle.ended","room_id":1}')
        # Several frames in one write.
        self.rt.events.send_raw(b"".join(frames))
        self.assertEqual(client.recv_texts(3), ['{"seq":%d,"type":"huddle.ended","room_id":%d}'
                                                % (i, i) for i in range(2, 5)])
        # A body of exactly 256 bytes (prefix 00 00 01 00), padded with white space.
        padded = body + b" " * (256 - len(body))
        self.rt.events.send_raw(b"\x00\x00\x01\x00" + padded)
        self.assertEqual(client.recv_text(), '{"seq":5,"type":"huddle.ended","room_id":1}')

    def test_largest_frame_is_delivered(self):
        user = fresh_user()
        client = self.open(user)
        head = b'{"recipients":[%d],"event":{"type":"message.created","message":{"text":"' % user
        tail = b'"}}}'
        text = b"x" * (1048576 - len(head) - len(tail))
        body = head + text + tail
        self.assertEqual(len(body), 1048576)
        self.rt.events.send_frame(body)
        got = client.recv_text(timeout=10)
        self.assertEqual(got, '{"seq":1,"type":"message.created","message":{"text":"'
                         + text.decode() + '"}}')
        self.rt.publish([user], TYPING_STOP)
        self.assertEqual(client.recv_text(), '{"seq":2,' + TYPING_STOP[1:])

    def test_recipients(self):
        a, b, absent = fresh_user(), fresh_user(), fresh_user()
        ca, cb = self.open(a), self.open(b)
        next_seq = {a: 1, b: 1}
        cases = [
            ("one user", [a]),
            ("listed twice", [a, a]),
            ("both users", [b, a]),
            ("nobody", []),
            ("user without a connection", [absent]),
            ("user without a connection between others", [absent, b, absent, b]),
        ]
        event = '{"type":"huddle.ended","room_id":77}'
        marker = '{"type":"channel.removed","channel_id":1}'
        for name, recipients in cases:
            with self.subTest(name):
                self.rt.publish(recipients, event)
                # A marker to both shows that everything before it has arrived.
                self.rt.publish([a, b], marker)
                for user, client in ((a, ca), (b, cb)):
                    n = recipients.count(user)
                    first = next_seq[user]
                    expected = ['{"seq":%d,' % s + event[1:] for s in range(first, first + n)]
                    expected.append('{"seq":%d,' % (first + n) + marker[1:])
                    self.assertEqual(client.recv_texts(n + 1), expected)
                    next_seq[user] = first + n + 1
        # Nothing was kept for the user without a connection: its first
        # session starts empty and at 1.
        cx = self.open(absent, resume_from=0)
        self.assertEqual(cx.recv_text(), '{"reason":"no_buffer","type":"resume.failed"}')
        self.rt.publish([absent], event)
        self.assertEqual(cx.recv_text(), '{"seq":1,' + event[1:])

    def test_numbering_is_per_user(self):
        a, b = fresh_user(), fresh_user()
        ca, cb = self.open(a), self.open(b)
        self.rt.publish([a], TYPING_STOP)
        self.rt.publish([a], TYPING_STOP)
        self.rt.publish([a, b], TYPING_STOP)
        self.assertEqual([json.loads(t)["seq"] for t in ca.recv_texts(3)], [1, 2, 3])
        self.assertEqual(cb.recv_text(), '{"seq":1,' + TYPING_STOP[1:])
        self.assertTrue(cb.quiet_for(0.2))

    def test_second_tab_gets_only_later_events(self):
        user = fresh_user()
        first = self.open(user)
        self.rt.publish([user], {"type": "huddle.ended", "room_id": 1})
        self.assertEqual(first.recv_text(), '{"seq":1,"type":"huddle.ended","room_id":1}')
        second = self.open(user)
        self.rt.publish([user], {"type": "huddle.ended", "room_id": 2})
        for tab in (first, second):
            self.assertEqual(tab.recv_text(), '{"seq":2,"type":"huddle.ended","room_id":2}')
        self.assertTrue(second.quiet_for(0.2), second.buf)

    def test_session_ends_with_the_last_connection(self):
        user = fresh_user()
        first, second = self.open(user), self.open(user)
        for i in range(1, 4):
            self.rt.publish([user], {"type": "huddle.ended", "room_id": i})
        for tab in (first, second):
            self.assertEqual([json.loads(t)["seq"] for t in tab.recv_texts(3)], [1, 2, 3])
        first.abort()
        self.rt.wait_active(1)
        # The remaining tab keeps the session: numbering goes on.
        self.rt.publish([user], {"type": "huddle.ended", "room_id": 4})
        self.assertEqual(json.loads(second.recv_text())["seq"], 4)
        second.abort()
        self.rt.wait_active(0)
        # Published while nobody is connected: not kept. The fan-out has no
        # signal of its own for a user without a session; give it time to
        # pass before the next connection makes one.
        self.rt.publish([user], {"type": "huddle.ended", "room_id": 5})
        time.sleep(0.3)
        again = self.open(user, resume_from=4)
        self.assertEqual(again.recv_text(), '{"reason":"no_buffer","type":"resume.failed"}')
        self.rt.publish([user], {"type": "huddle.ended", "room_id": 6})
        self.assertEqual(again.recv_text(), '{"seq":1,"type":"huddle.ended","room_id":6}')

    def test_resume_from_the_replay_buffer(self):
        """A tab that stays open keeps the session; other tabs come and go
        with resume points. Each step publishes some events, opens a tab
        with a resume point computed from the newest number n and the oldest
        kept number, checks what is replayed, then sends one live event that
        must follow the replay."""
        user = fresh_user()
        keeper = self.open(user)
        sent = {}          # seq -> frame text as the keeper received it
        n = 0

        def publish(count):
            nonlocal n
            for _ in range(count):
                self.rt.publish([user], {"type": "huddle.ended", "room_id": n + 1})
                n += 1
            for text in keeper.recv_texts(count, timeout=20):
                sent[json.loads(text)["seq"]] = text
            if count:
                self.assertEqual(max(sent), n)

        steps = [
            # (name, events published first, resume point from (n, oldest kept))
            ("nothing buffered yet", 0, lambda n, oldest: 0),
            ("everything from zero", 9, lambda n, oldest: 0),
            ("from the middle", 0, lambda n, oldest: n - 5),
            ("only the newest", 0, lambda n, oldest: n - 1),
            ("up to date", 0, lambda n, oldest: n),
            ("ahead of the buffer", 0, lambda n, oldest: n + 40),
            ("oldest kept is the next one", 500, lambda n, oldest: oldest - 1),
            ("one older than the oldest kept", 0, lambda n, oldest: oldest - 2),
            ("from zero after eviction", 0, lambda n, oldest: 0),
            ("newest after eviction", 0, lambda n, oldest: n - 1),
        ]
        for name, count, point in steps:
            with self.subTest(name):
                publish(count)
                oldest = max(1, n - 499)
                r = point(n, oldest)
                if n == 0:
                    expected = ['{"reason":"no_buffer","type":"resume.failed"}']
                elif r + 1 < oldest:
                    expected = ['{"reason":"too_old","type":"resume.failed"}']
                else:
                    expected = [sent[s] for s in range(r + 1, n + 1)]
                tab = self.open(user, resume_from=r)
                got = tab.recv_texts(len(expected), timeout=20)
                self.assertEqual(len(got), len(expected))
                self.assertEqual(got[:3], expected[:3])
                self.assertEqual(got, expected, f"replay for r={r}, n={n}")
                if len(expected) == 0:
                    # Let the replay snapshot be taken before the live event.
                    time.sleep(0.2)
                publish(1)
                self.assertEqual(tab.recv_text(), sent[n], "live event after the replay")
                self.assertTrue(tab.quiet_for(0.05))
                tab.abort()
                self.rt.wait_active(1)

    def test_slow_browser_loses_the_oldest_pending_events(self):
        """A tab that does not read while far more events arrive than its
        queue and the broadcast backlog hold sees one jump in the numbering,
        after which the newest 1024 events follow in order."""
        user = fresh_user()
        slow = self.open(user)
        fast = self.open(user)
        total = 2500
        payload = "p" * 4000
        last_seen = threading.Event()

        def drain():
            try:
                while True:
                    if json.loads(fast.recv_text(timeout=60))["seq"] == total:
                        last_seen.set()
                        return
            except Exception:
                return

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        chunk = []
        for i in range(total):
            chunk.append(frame(envelope_body([user], {"type": "mention.created",
                                                      "mention": {"i": i, "p": payload}})))
            if len(chunk) == 100:
                self.rt.events.send_raw(b"".join(chunk))
                chunk = []
        if chunk:
            self.rt.events.send_raw(b"".join(chunk))
        self.assertTrue(last_seen.wait(60), "the reading tab never saw the last event")
        seqs = []
        while not seqs or seqs[-1] != total:
            seqs.append(json.loads(slow.recv_text(timeout=10))["seq"])
        jumps = [i for i in range(1, len(seqs)) if seqs[i] != seqs[i - 1] + 1]
        self.assertEqual(len(jumps), 1, f"expected one jump: {seqs[:5]}...{seqs[-5:]}")
        j = jumps[0]
        self.assertEqual(seqs[:j], list(range(1, j + 1)))
        self.assertEqual(seqs[j:], list(range(total - 1023, total + 1)))

    def test_browser_leaving_during_a_long_replay(self):
        user = fresh_user()
        keeper = self.open(user)
        big = "b" * 20000
        for i in range(1, 301):
            self.rt.events.send_frame(envelope_body([user], {"type": "mention.created",
                                                             "mention": {"i": i, "p": big}}))
        while json.loads(keeper.recv_text(timeout=20))["seq"] != 300:
            pass
        for _ in range(3):
            tab = self.open(user, resume_from=0, ready=False)
            tab.recv_frame()
            tab.abort()
            self.rt.wait_active(1)
        # The session is intact for the remaining tab.
        self.rt.publish([user], TYPING_STOP)
        self.assertEqual(keeper.recv_text(), '{"seq":301,' + TYPING_STOP[1:])


# ---------------------------------------------------------------------------
# Frames from the browser, connection life
# ---------------------------------------------------------------------------

PROBE_CHANNEL = 424242


def text_frames(text):
    return [encode_frame(OP_TEXT, text)]


class InboundFramesTest(RealtimeCase):
    with_events = False

    def test_inbound_frames(self):
        user = fresh_user()
        client = self.open(user)
        big = 18446744073709551615
        cases = [
            # (name, frames, relay expected (channel, kind, user_name JSON) or None,
            #  kind of the warning or None)
            ("start with a name",
             text_frames('{"type":"typing.start","channel_id":12,"user_name":"Ann"}'),
             (12, "start", b'"Ann"'), None),
            ("start without a name", text_frames('{"type":"typing.start","channel_id":12}'),
             (12, "start", b'""'), None),
            ("start with a number as name",
             text_frames('{"type":"typing.start","channel_id":12,"user_name":42}'),
             (12, "start", b'""'), None),
            ("start with a null name",
             text_frames('{"type":"typing.start","channel_id":12,"user_name":null}'),
             (12, "start", b'""'), None),
            ("stop ignores the name",
             text_frames('{"type":"typing.stop","channel_id":12,"user_name":"Ann"}'),
             (12, "stop", b'""'), None),
            ("caller comes from the connection",
             text_frames('{"type":"typing.start","channel_id":12,"user_name":"Ann",'
                         '"user_id":99,"caller_id":99}'),
             (12, "start", b'"Ann"'), None),
            ("type after the channel", text_frames('{"channel_id":13,"type":"typing.stop"}'),
             (13, "stop", b'""'), None),
            ("name with quotes and non-ASCII",
             text_frames('{"type":"typing.start","channel_id":12,'
                         '"user_name":"Zo\\u00eb \\"Q\\" \\\\"}'),
             (12, "start", '"Zo\u00eb \\"Q\\" \\\\"'.encode()), None),
            ("largest channel id",
             text_frames('{"type":"typing.stop","channel_id":%d}' % big), (big, "stop", b'""'),
             None),
            ("channel zero", text_frames('{"type":"typing.stop","channel_id":0}'),
             (0, "stop", b'""'), None),
            ("start without channel", text_frames('{"type":"typing.start","user_name":"A"}'),
             None, None),
            ("channel as text", text_frames('{"type":"typing.stop","channel_id":"12"}'),
             None, None),
            ("negative channel", text_frames('{"type":"typing.stop","channel_id":-1}'), None, None),
            ("fractional channel", text_frames('{"type":"typing.stop","channel_id":1.5}'),
             None, None),
            ("channel written as a float",
             text_frames('{"type":"typing.stop","channel_id":12.0}'), None, None),
            ("channel beyond 64 bits",
             text_frames('{"type":"typing.stop","channel_id":18446744073709551616}'), None, None),
            ("null channel", text_frames('{"type":"typing.stop","channel_id":null}'), None, None),
            ("unknown type without channel", text_frames('{"type":"hello"}'), None, None),
            ("empty object", text_frames("{}"), None, None),
            ("not JSON", text_frames("typing.stop 12"), None, None),
            ("cut JSON", text_frames('{"type":"typing.stop","channel_id":12'), None, None),
            ("array", text_frames('[{"type":"typing.stop","channel_id":12}]'), None, None),
            ("string", text_frames('"typing.stop"'), None, None),
            ("pong with a channel", text_frames('{"type":"pong","channel_id":1}'), None, None),
            ("binary frame",
             [encode_frame(OP_BINARY, b'{"type":"typing.stop","channel_id":12}')], None, None),
            ("protocol pong", [encode_frame(OP_PONG, b"x")], None, None),
            ("unknown type", text_frames('{"type":"hello","channel_id":1}'), None, "hello"),
            ("no type", text_frames('{"channel_id":1}'), None, ""),
            ("type not text", text_frames('{"type":7,"channel_id":1}'), None, ""),
            ("ping as a type", text_frames('{"type":"ping","channel_id":1}'), None, "ping"),
            ("type in other case", text_frames('{"type":"Typing.Start","channel_id":1}'), None,
             "Typing.Start"),
        ]
        probe = typing_request(user, PROBE_CHANNEL, "stop", b'""')
        for name, frames, relay, warn in cases:
            with self.subTest(name):
                relays_before = len(self.rt.calls("typing.relay"))
                warns_before = self.rt.messages(ROUTES, "WARN")
                for f in frames:
                    client.send_raw(f)
                client.send_json({"type": "typing.stop", "channel_id": PROBE_CHANNEL})
                wait_until(lambda: probe in self.rt.calls("typing.relay")[relays_before:])
                got = self.rt.calls("typing.relay")[relays_before:]
                expected = [] if relay is None else [typing_request(user, *relay)]
                self.assertEqual(got, expected + [probe])
                # Log lines are read from a pipe: give them a moment.
                wait_until(lambda: len(self.rt.messages(ROUTES, "WARN")) > len(warns_before),
                           0.1 if warn is None else 2.0)
                new_warns = self.rt.messages(ROUTES, "WARN")[len(warns_before):]
                if warn is None:
                    self.assertEqual(new_warns, [])
                else:
                    self.assertEqual(new_warns, ["dropped unexpected inbound WS type kind=" + warn])
                self.assertEqual(self.rt.active(), 1, "the connection must stay open")

    def test_fragmented_messages(self):
        """A text message split over several frames is handled once whole,
        also with control frames between its fragments."""
        text = '{"type":"typing.stop","channel_id":31}'
        cases = [
            ("two fragments", [encode_frame(OP_TEXT, text[:15], fin=False),
                               encode_frame(OP_CONT, text[15:])]),
            ("three fragments, one empty",
             [encode_frame(OP_TEXT, text[:1], fin=False), encode_frame(OP_CONT, b"", fin=False),
              encode_frame(OP_CONT, text[1:])]),
            ("ping between fragments", [encode_frame(OP_TEXT, text[:15], fin=False),
                                        encode_frame(OP_PING, b"p"),
                                        encode_frame(OP_CONT, text[15:])]),
            ("pong between fragments", [encode_frame(OP_TEXT, text[:15], fin=False),
                                        encode_frame(OP_PONG, b"p"),
                                        encode_frame(OP_CONT, text[15:])]),
        ]
        for name, frames in cases:
            with self.subTest(name):
                user = fresh_user()
                client = self.open(user)
                before = len(self.rt.calls("typing.relay"))
                for f in frames:
                    client.send_raw(f)
                wait_until(lambda: len(self.rt.calls("typing.relay")) > before, 2.0)
                self.assertEqual(self.rt.active(), 1, "the connection must stay open")
                self.assertEqual(self.rt.calls("typing.relay")[before:],
                                 [typing_request(user, 31, "stop", b'""')])
                self.close_all(client)

    def test_protocol_ping_is_answered(self):
        client = self.open(fresh_user())
        for payload in (b"", b"hello", b"x" * 125):
            with self.subTest(len=len(payload)):
                client.send_ping(payload)
                pong = client.recv_frame()
                self.assertEqual((pong.opcode, pong.fin, pong.payload), (OP_PONG, True, payload))
                self.assertFalse(pong.masked)

    def test_typing_relay_does_not_name_the_identity(self):
        """The relay and presence calls carry no X-Olve-User line, even when
        the connection was admitted for an identity."""
        user = fresh_user()
        client = self.open(user)
        before = len(self.rt.calls("typing.relay"))
        client.send_json({"type": "typing.start", "channel_id": 5, "user_name": "Ann"})
        calls = self.rt.wait_calls("typing.relay", before + 1)
        self.assertEqual(calls[before:], [typing_request(user, 5, "start", b'"Ann"')])
        wait_until(lambda: presence_request(user, True) in self.rt.calls())
        self.assertIn(presence_request(user, True), self.rt.calls("presence.mark_connection"))


class ConnectionLifeTest(RealtimeCase):
    with_events = False

    def presence_of(self, user):
        mine = {presence_request(user, True): True, presence_request(user, False): False}
        out = []
        for req in self.rt.calls("presence.mark_connection"):
            if req in mine:
                out.append(mine[req])
            elif b'"user_id":%d}' % user in req:
                self.fail(f"unexpected presence request {req!r}")
        return out

    def test_count_and_presence_for_every_way_a_connection_ends(self):
        def close_frame(c):
            c.send_close(1000, b"bye")

        def bare_close_frame(c):
            c.send_close(None)

        def half_close(c):
            c.sock.shutdown(socket.SHUT_WR)

        def unmasked(c):
            c.send_frame(OP_TEXT, b'{"type":"pong"}', mask=False)

        def reserved_bit(c):
            c.send_frame(OP_TEXT, b'{"type":"pong"}', rsv=4)

        def unknown_opcode(c):
            c.send_frame(0x3, b"x")

        def fragmented_ping(c):
            c.send_frame(OP_PING, b"x", fin=False)

        cases = [
            ("close frame", close_frame, True),
            ("close frame without status", bare_close_frame, True),
            ("half close", half_close, True),
            ("unmasked frame", unmasked, True),
            ("reserved bit set", reserved_bit, True),
            ("unknown opcode", unknown_opcode, True),
            ("fragmented ping", fragmented_ping, True),
            ("vanishes", lambda c: c.abort(), False),
        ]
        for name, end, server_closes in cases:
            with self.subTest(name):
                user = fresh_user()
                client = self.open(user)
                self.assertEqual(self.rt.active(), 1)
                wait_until(lambda: self.presence_of(user))
                self.assertEqual(self.presence_of(user), [True])
                end(client)
                if server_closes:
                    frames = client.wait_closed(timeout=5)
                    self.assertTrue(all(f.opcode == OP_CLOSE for f in frames), frames)
                self.rt.wait_active(0)
                wait_until(lambda: len(self.presence_of(user)) == 2)
                self.assertEqual(self.presence_of(user), [True, False])
                client.abort()

    def test_presence_only_for_first_and_last_connection(self):
        user = fresh_user()
        tabs = [self.open(user) for _ in range(3)]
        self.assertEqual(self.rt.active(), 3)
        wait_until(lambda: self.presence_of(user))
        self.assertEqual(self.presence_of(user), [True])
        for i, tab in enumerate(tabs[:-1]):
            tab.abort()
            self.rt.wait_active(2 - i)
        time.sleep(0.3)
        self.assertEqual(self.presence_of(user), [True])
        tabs[-1].send_close()
        self.rt.wait_active(0)
        wait_until(lambda: len(self.presence_of(user)) == 2)
        self.assertEqual(self.presence_of(user), [True, False])
        # The next connection starts a new session and is online again.
        again = self.open(user)
        wait_until(lambda: len(self.presence_of(user)) == 3)
        self.assertEqual(self.presence_of(user), [True, False, True])
        again.abort()

    def test_count_over_several_users(self):
        users = [fresh_user() for _ in range(3)]
        tabs = []
        for i, u in enumerate(users + users[:1]):
            tabs.append(self.open(u))
            self.assertEqual(self.rt.active(), i + 1)
        for i, tab in enumerate(tabs):
            tab.abort()
            self.rt.wait_active(len(tabs) - i - 1)
        body = self.rt.server.request("GET", "/health").body
        self.assertEqual(body, b'{"active_ws_connections":0,"service":"olve_assistance",'
                               b'"status":"ok","version":"0.5.0"}')


# ---------------------------------------------------------------------------
# The event stream connection
# ---------------------------------------------------------------------------

class SubscriberConnectionTest(unittest.TestCase):
    """How the subscriber keeps its connection to events.sock."""

    def setUp(self):
        require_binary()

    def start(self, env=None, events=True):
        rt = Realtime(env=env, events=events)
        self.addCleanup(rt.stop)
        return rt.start()

    def test_connected_line_names_the_path(self):
        for name, suffix in [("plain directory", ""), ("directory with a trailing slash", "/")]:
            with self.subTest(name):
                rt = Realtime()
                rt.server.env["OLVE_SOCKET_DIR"] = rt.sock_dir + suffix
                self.addCleanup(rt.stop)
                rt.start()
                rt.wait_log(SUBSCRIBER, "INFO", "connected to events.sock path="
                            + events_sock_path(rt.sock_dir))

    def test_retries_spaced_one_two_four_seconds_when_nothing_listens(self):
        rt = self.start(events=False)
        warn = RECONNECT_PREFIX + ENOENT
        hits = rt.wait_log(SUBSCRIBER, "WARN", warn, count=4, timeout=12)
        times = [log_time(ts) for ts, _, _ in hits[:4]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        for gap, want in zip(gaps, (1, 2, 4)):
            self.assertGreaterEqual(gap, want - 0.05, gaps)
            self.assertLess(gap, want + 0.5, gaps)
        self.assertNotIn(CLEAN_EOF, rt.messages(SUBSCRIBER))
        # Nothing was connected, so nothing was said about a connection.
        self.assertFalse([m for m in rt.messages(SUBSCRIBER) if m.startswith("connected")])

    def test_clean_end_reconnects_after_one_second_then_back_off_restarts_at_two(self):
        rt = self.start()
        user = fresh_user()
        client = rt.open(user)
        self.addCleanup(client.abort)
        first = rt.events.current
        rt.publish([user], TYPING_STOP)
        self.assertEqual(client.recv_text(), '{"seq":1,' + TYPING_STOP[1:])
        first.close()
        closed_at = time.time()
        rt.wait_log(SUBSCRIBER, "INFO", CLEAN_EOF)
        second = rt.events.wait_connections(2, timeout=3)
        self.assertGreaterEqual(second.accepted_wall - closed_at, 0.9)
        self.assertLess(second.accepted_wall - closed_at, 1.6)
        # Events flow on the new connection; the session is untouched.
        rt.publish([user], TYPING_STOP)
        self.assertEqual(client.recv_text(), '{"seq":2,' + TYPING_STOP[1:])
        # Another clean end, and this time nothing listens for the retry: the
        # retry comes after 1 s, fails, and the next one waits 2 s.
        rt.events.stop_listening()
        second.close()
        warn = rt.wait_log(SUBSCRIBER, "WARN", RECONNECT_PREFIX + ENOENT, timeout=4)[0]
        eofs = [e for e in rt.logs(SUBSCRIBER, "INFO") if e[2] == CLEAN_EOF]
        self.assertEqual(len(eofs), 2)
        self.assertAlmostEqual(log_time(warn[0]) - log_time(eofs[1][0]), 1.0, delta=0.3)
        rt.events.listen()
        third = rt.events.wait_connections(3, timeout=4)
        self.assertAlmostEqual(third.accepted_wall - log_time(warn[0]), 2.0, delta=0.35)
        rt.publish([user], TYPING_STOP)
        self.assertEqual(client.recv_text(), '{"seq":3,' + TYPING_STOP[1:])

    def test_broken_streams(self):
        """A stream that breaks is given up with a warning and reconnected
        after the back-off (1 s for the first failure)."""
        body = envelope_body([1], TYPING_STOP)
        cases = [
            ("body too large", struct.pack(">I", 1048577),
             "envelope size 1048577 exceeds MAX_ENVELOPE_SIZE 1048576", False),
            ("largest length prefix", b"\xff\xff\xff\xff",
             "envelope size 4294967295 exceeds MAX_ENVELOPE_SIZE 1048576", False),
            ("cut inside the length prefix", b"\x00\x00", "early eof", True),
            ("cut after the length prefix", struct.pack(">I", len(body)), "early eof", True),
            ("cut inside the body", frame(body)[:-5], "early eof", True),
        ]
        for name, data, error, we_close in cases:
            with self.subTest(name):
                rt = Realtime(rpc=False)
                try:
                    rt.start()
                    conn = rt.events.current
                    conn.send(frame(body) + data)
                    if we_close:
                        conn.close()
                    else:
                        self.assertTrue(conn.wait_peer_closed(3), "server kept the stream")
                    gone_at = time.time()
                    entry = rt.wait_log(SUBSCRIBER, "WARN", RECONNECT_PREFIX + error)[0]
                    self.assertLess(abs(log_time(entry[0]) - gone_at), 0.5)
                    again = rt.events.wait_connections(2, timeout=3)
                    self.assertAlmostEqual(again.accepted_wall - log_time(entry[0]), 1.0,
                                           delta=0.3)
                    self.assertNotIn(CLEAN_EOF, rt.messages(SUBSCRIBER))
                    self.assertFalse([m for m in rt.messages(SUBSCRIBER)
                                      if m.startswith(MALFORMED_PREFIX)])
                finally:
                    rt.stop()


# ---------------------------------------------------------------------------
# Heartbeat
# ---------------------------------------------------------------------------

class HeartbeatTest(RealtimeCase):
    with_events = False

    def test_ping_every_25_s_and_drop_without_pong(self):
        """Four browsers at once: one answers pings with a pong message and
        stays; one sends a pong 20 s in, before the first ping, and then
        nothing; one
        answers with a protocol-level pong; one with the pong text in a
        binary frame. The last three are dropped about 35 s after opening."""
        policies = ["pong", "early pong only", "protocol pong", "binary pong"]
        users = {p: fresh_user() for p in policies}
        clients = {p: self.open(users[p]) for p in policies}
        opened = time.monotonic()
        record = {p: {"pings": [], "closed": None, "bad": []} for p in policies}
        stop_at = opened + 37.5

        def run(policy):
            c = clients[policy]
            rec = record[policy]
            # The early pong goes out 20 s in, before the first ping.
            early_at = opened + 20.0 if policy == "early pong only" else None
            while time.monotonic() < stop_at:
                until = stop_at if early_at is None else min(stop_at, early_at)
                try:
                    msg = c.recv_message(timeout=max(0.01, until - time.monotonic()))
                except socket.timeout:
                    if early_at is not None and time.monotonic() >= early_at:
                        c.send_json({"type": "pong"})
                        early_at = None
                    continue
                except WsClosed:
                    rec["closed"] = time.monotonic() - opened
                    return
                if msg.opcode == OP_CLOSE:
                    continue
                m = PING_RE.match(msg.text) if msg.opcode == OP_TEXT else None
                if not m:
                    rec["bad"].append(msg)
                    continue
                rec["pings"].append((time.monotonic() - opened, int(m.group(1)), time.time()))
                if policy == "pong":
                    c.send_json({"type": "pong", "ts": int(m.group(1))})
                elif policy == "protocol pong":
                    c.send_pong(msg.payload)
                elif policy == "binary pong":
                    c.send_binary(b'{"type":"pong"}')

        threads = [threading.Thread(target=run, args=(p,), daemon=True) for p in policies]
        for t in threads:
            t.start()
        for t in threads:
            t.join(45)
        for p in policies:
            rec = record[p]
            with self.subTest(p):
                self.assertEqual(rec["bad"], [])
                self.assertEqual(len(rec["pings"]), 1, rec)
                at, ts, wall = rec["pings"][0]
                self.assertGreater(at, 24.0)
                self.assertLess(at, 26.5)
                self.assertLess(abs(ts / 1000.0 - wall), 2.0, "ping time is wall-clock ms")
                if p == "pong":
                    self.assertIsNone(rec["closed"], "a browser that answers stays")
                else:
                    self.assertIsNotNone(rec["closed"], "a silent browser is dropped")
                    self.assertGreater(rec["closed"], 34.0)
                    self.assertLess(rec["closed"], 37.5)
                    self.rt.wait_log(ROUTES, "INFO",
                                     "WS heartbeat timeout \u2014 closing socket user_id=%d"
                                     % users[p])
                    offline = presence_request(users[p], False)
                    wait_until(lambda: offline in self.rt.calls("presence.mark_connection"))
                    self.assertIn(offline, self.rt.calls("presence.mark_connection"))
        self.rt.wait_active(1)
        stayer = clients["pong"]
        stayer.send_ping(b"alive")
        self.assertEqual(stayer.recv_frame().payload, b"alive")
        self.assertNotIn(presence_request(users["pong"], False),
                         self.rt.calls("presence.mark_connection"))
        self.assertFalse([m for m in self.rt.messages(ROUTES, "INFO")
                          if m.endswith("user_id=%d" % users["pong"])])


if __name__ == "__main__":
    unittest.main()
