#!/usr/bin/env python3
"""Data for bench/soak.sh, made through the UI server's /rpc (both in
development mode, so calls without identity act as the ids they name):
N users, a workspace, one channel holding all of them, and an attachment
posted in that channel. Prints key=value lines for the shell script.

    soak_setup.py UI_SOCK USERS ATTACHMENT_BYTES
"""
import base64
import json
import os
import socket
import sys


def rpc(sock_path, payload):
    body = json.dumps(payload).encode()
    head = (
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(sock_path)
    s.sendall(head + body)
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            break
        chunks.append(b)
    s.close()
    data = b"".join(chunks)
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"soak_setup: /rpc answered {head[:80]!r}: {rest[:200]!r}")
    # The server may frame the answer with chunked coding.
    if b"transfer-encoding: chunked" in head.lower():
        out, pos = b"", 0
        while True:
            eol = rest.index(b"\r\n", pos)
            n = int(rest[pos:eol], 16)
            if n == 0:
                break
            out += rest[eol + 2 : eol + 2 + n]
            pos = eol + 2 + n + 2
        rest = out
    return json.loads(rest)


def result(answer, what):
    if "result" not in answer:
        sys.exit(f"soak_setup: {what} failed: {answer}")
    return answer["result"]


def main():
    sock_path, users, att_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    batch = [
        {"jsonrpc": "2.0", "id": i, "method": "user.create",
         "params": {"name": f"Soak {i}", "alias": f"soak-{i}"}}
        for i in range(users)
    ]
    answers = sorted(rpc(sock_path, batch), key=lambda a: a["id"])
    ids = [result(a, "user.create")["id"] for a in answers]
    if ids != list(range(ids[0], ids[0] + users)):
        sys.exit("soak_setup: user ids are not consecutive")
    first = ids[0]
    ws = result(rpc(sock_path, {"jsonrpc": "2.0", "id": 1, "method": "workspace.create",
                                "params": {"name": "Soak", "created_by": first}}), "workspace.create")
    ch = result(rpc(sock_path, {"jsonrpc": "2.0", "id": 1, "method": "channel.create",
                                "params": {"workspace_id": ws["id"], "name": "soak", "created_by": first,
                                           "members": ids[1:]}}), "channel.create")
    data = os.urandom(att_bytes)
    att = result(rpc(sock_path, {"jsonrpc": "2.0", "id": 1, "method": "attachment.upload",
                                 "params": {"filename": "soak.bin", "data": base64.b64encode(data).decode(),
                                            "mime_type": "application/octet-stream",
                                            "workspace_id": ws["id"]}}), "attachment.upload")
    result(rpc(sock_path, {"jsonrpc": "2.0", "id": 1, "method": "message.send",
                           "params": {"channel_id": ch["id"], "user_id": first, "content": "soak attachment",
                                      "attachment_ids": [att["id"]]}}), "message.send")
    print(f"first_user={first}")
    print(f"users={users}")
    print(f"workspace={ws['id']}")
    print(f"channel={ch['id']}")
    print(f"attachment={att['id']}")
    print(f"attachment_size={att_bytes}")


if __name__ == "__main__":
    main()
