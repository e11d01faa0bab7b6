#!/usr/bin/env python3
"""Helpers for the attachment part of bench/rpc.sh (standard library only).

  attachment.py backend SOCK SIZE
      Stand-in backend on the Unix socket SOCK: answers every request whose
      line starts with "GET /api/attachment/" with a 200 head and SIZE bytes of
      body, written in 1 MiB chunks, then closes the connection. Other requests
      get a 404. Serves connections one after another until killed.

  attachment.py measure PID UI-SOCK URL-PATH SIZE [INTERVAL-MS] [TIMEOUT-S] [RATE]
      Fetches URL-PATH through UI-SOCK with curl (body to /dev/null) while it
      samples VmRSS / VmHWM of PID every INTERVAL-MS (default 50). RATE, when
      given and not empty, is passed to curl's --limit-rate (a slow reader). Prints
      key=value lines: rss_before_kb, rss_peak_kb (highest sample),
      hwm_before_kb, hwm_after_kb, rss_after_kb, samples, http_code,
      size_download, time_total_s, curl_rc.
"""

import os
import socket
import subprocess
import sys
import time

CHUNK = 1 << 20


def backend(path: str, size: int) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(64)
    chunk = memoryview(bytes(range(256)) * (CHUNK // 256))
    while True:
        conn, _ = srv.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                part = conn.recv(65536)
                if not part:
                    break
                data += part
            if b"\r\n\r\n" not in data:
                continue
            line = data.split(b"\r\n", 1)[0].decode("latin-1")
            if not line.startswith("GET /api/attachment/"):
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot found")
                continue
            head = (
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\n\r\n" % size
            ).encode()
            t0 = time.monotonic()
            try:
                conn.sendall(head)
                left = size
                while left > 0:
                    n = min(left, CHUNK)
                    conn.sendall(chunk[:n])
                    left -= n
            except OSError as e:
                print("backend: send failed after %d bytes: %s" % (size - left, e), flush=True)
                continue
            print("backend: sent %d bytes in %.3f s (%s)" % (size, time.monotonic() - t0, line), flush=True)


def status_kb(pid: int, key: str):
    try:
        with open("/proc/%d/status" % pid) as f:
            for ln in f:
                if ln.startswith(key + ":"):
                    return int(ln.split()[1])
    except OSError:
        return None
    return None


def measure(pid: int, sock: str, path: str, size: int, interval_ms: float, timeout_s: float, rate: str) -> int:
    rss_before = status_kb(pid, "VmRSS")
    hwm_before = status_kb(pid, "VmHWM")
    peak = rss_before or 0
    samples = 0
    cmd = [
        "curl", "-sS", "--unix-socket", sock, "-o", "/dev/null", "-m", str(int(timeout_s)),
        "-w", "%{http_code} %{size_download} %{time_total}", "http://localhost" + path,
    ]
    if rate:
        cmd[1:1] = ["--limit-rate", rate]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    step = interval_ms / 1000.0
    while proc.poll() is None:
        v = status_kb(pid, "VmRSS")
        if v is not None:
            samples += 1
            peak = max(peak, v)
        time.sleep(step)
    out, err = proc.communicate()
    v = status_kb(pid, "VmRSS")
    if v is not None:
        peak = max(peak, v)
    fields = out.split()
    code, got, total = (fields + ["?", "?", "?"])[:3]
    print("rss_before_kb=%s" % rss_before)
    print("rss_peak_kb=%s" % peak)
    print("rss_after_kb=%s" % v)
    print("hwm_before_kb=%s" % hwm_before)
    print("hwm_after_kb=%s" % status_kb(pid, "VmHWM"))
    print("samples=%d" % samples)
    print("http_code=%s" % code)
    print("size_download=%s" % got)
    print("size_expected=%d" % size)
    print("time_total_s=%s" % total)
    print("curl_rc=%d" % proc.returncode)
    if err.strip():
        print("curl_error=%s" % err.strip().replace("\n", " "))
    return 0


def main() -> int:
    if len(sys.argv) >= 4 and sys.argv[1] == "backend":
        backend(sys.argv[2], int(sys.argv[3]))
        return 0
    if len(sys.argv) >= 6 and sys.argv[1] == "measure":
        interval = float(sys.argv[6]) if len(sys.argv) > 6 else 50.0
        timeout = float(sys.argv[7]) if len(sys.argv) > 7 else 120.0
        rate = sys.argv[8] if len(sys.argv) > 8 else ""
        return measure(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), interval, timeout, rate)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
