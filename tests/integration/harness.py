"""Black-box helpers for driving the olve_assistance_ui binary.

Everything here talks to the real executable: it is started as a child
process with a private socket directory, and requests are sent over its
Unix-domain socket, either as raw HTTP/1.1 bytes, as raw HTTP/2 frames, or
through curl for full HTTP/2 exchanges.
"""

import os
import pty
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))

# The HTTP/1.1 client and the binary lookup, shared with server/tests.
from unix_http import (  # noqa: E402
    Conn, IncompleteResponse, Response, binary_from_env, build_request, parse_one_response, parse_responses,
    raw_exchange, require_executable,
)


def binary_path():
    return binary_from_env("OLVE_UI_BIN", "build/olve_assistance_ui")


def require_binary():
    return require_executable(binary_path(), " (set OLVE_UI_BIN)")


# One log line: UTC time with microseconds, level right-aligned in five
# characters, target, ": ", message.
LOG_LINE_RE = re.compile(
    r"^(?P<ts>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) "
    r"(?P<level>ERROR| WARN| INFO|DEBUG|TRACE) "
    r"(?P<target>[A-Za-z0-9_]+(?:::[A-Za-z0-9_]+)*): "
    r"(?P<message>.*)$"
)

ANSI_RE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")

STARTING_MESSAGE = "Olve Assistance Admin Dashboard starting"
RPC_ROUTE_MESSAGE = "  RPC calls routed via olve_router to olve_assistance/rpc.sock"
DEV_MODE_MESSAGE = "UI auth mode: DEV (no identity enforcement on ui.sock routes)"


def parse_log_line(line):
    """Split a log line into (timestamp, level, target, message) or None."""
    m = LOG_LINE_RE.match(line)
    if not m:
        return None
    return m.group("ts"), m.group("level").strip(), m.group("target"), m.group("message")


def strip_ansi(text):
    return ANSI_RE.sub("", text)


def short_tmpdir(prefix="olve"):
    """A fresh directory under /tmp; Unix socket paths must stay below 108 bytes."""
    return tempfile.mkdtemp(prefix=prefix, dir="/tmp")


def base_env(sock_dir, overrides=None):
    """Environment for the server: a private socket dir and HOME, no colour.

    `overrides` values of None remove the variable.
    """
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "OLVE_SOCKET_DIR": sock_dir,
        "NO_COLOR": "1",
        "HOME": sock_dir,
    }
    for key, value in (overrides or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class _LineCollector:
    """Reads a byte stream in a thread and keeps its lines."""

    def __init__(self, fd_or_file, is_fd=False):
        self._lines = []
        self._partial = b""
        self._cond = threading.Condition()
        self._done = False
        self._is_fd = is_fd
        self._src = fd_or_file
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _read_chunk(self):
        if self._is_fd:
            try:
                return os.read(self._src, 65536)
            except OSError:  # EIO from a pty once the child side is gone
                return b""
        return self._src.read1(65536)

    def _run(self):
        while True:
            chunk = self._read_chunk()
            with self._cond:
                if not chunk:
                    if self._partial:
                        self._lines.append(self._partial)
                        self._partial = b""
                    self._done = True
                    self._cond.notify_all()
                    return
                data = self._partial + chunk
                parts = data.split(b"\n")
                self._partial = parts.pop()
                for part in parts:
                    self._lines.append(part.rstrip(b"\r"))
                self._cond.notify_all()

    def raw_lines(self):
        with self._cond:
            return list(self._lines)

    def lines(self):
        return [b.decode("utf-8", "replace") for b in self.raw_lines()]

    def wait_for(self, pattern, timeout=5.0):
        """Wait for a line matching `pattern` (regex, searched in the line without
        colour codes); return the match or None."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                while seen < len(self._lines):
                    text = strip_ansi(self._lines[seen].decode("utf-8", "replace"))
                    seen += 1
                    m = regex.search(text)
                    if m:
                        return m
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._done:
                    return None
                self._cond.wait(remaining)

    def join(self, timeout=5.0):
        self._thread.join(timeout)


class Server:
    """Runs the server binary for the duration of a `with` block.

    sock_dir: socket base directory (created under /tmp when omitted, removed on stop
      unless it was supplied by the caller).
    env: overrides for the environment (None removes a variable).
    args: extra command-line arguments.
    sock_path: where to expect ui.sock, when the environment does not put it at
      <sock_dir>/olve_assistance/ui.sock.
    tty: give the server a pseudo-terminal as standard output.
    nofile: limit on open file descriptors for the server process.
    cpus: the CPUs the server process may run on (its affinity), when given.
    """

    def __init__(self, args=(), env=None, sock_dir=None, sock_path=None, cwd=None,
                 tty=False, binary=None, argv0=None, start_timeout=10.0, nofile=None, cpus=None):
        self.binary = Path(binary) if binary else require_binary()
        self.args = list(args)
        self._own_dir = sock_dir is None
        self.sock_dir = sock_dir if sock_dir is not None else short_tmpdir()
        self.env = base_env(self.sock_dir, env)
        self.sock_path = sock_path or os.path.join(self.sock_dir, "olve_assistance", "ui.sock")
        self.cwd = cwd
        self.tty = tty
        self.argv0 = argv0
        self.nofile = nofile
        self.cpus = cpus
        self.start_timeout = start_timeout
        self.proc = None
        self.stdout = None
        self.stderr = None
        self._master_fd = None

    # -- lifecycle ---------------------------------------------------------

    def _preexec(self):
        if self.nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
        if self.cpus is not None:
            os.sched_setaffinity(0, self.cpus)

    def start(self):
        argv = [self.argv0 or str(self.binary)] + self.args
        if self.tty:
            master, slave = pty.openpty()
            self._master_fd = master
            self.proc = subprocess.Popen(
                argv, executable=str(self.binary), env=self.env, cwd=self.cwd,
                stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                preexec_fn=self._preexec)
            os.close(slave)
            self.stdout = _LineCollector(master, is_fd=True)
        else:
            self.proc = subprocess.Popen(
                argv, executable=str(self.binary), env=self.env, cwd=self.cwd,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=self._preexec)
            self.stdout = _LineCollector(self.proc.stdout)
        self.stderr = _LineCollector(self.proc.stderr)
        self._wait_ready()
        return self

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        sock_path = self.sock_path
        if self.cwd and not os.path.isabs(sock_path):
            sock_path = os.path.join(self.cwd, sock_path)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(1.0)
                    s.connect(sock_path)
                return
            except OSError:
                time.sleep(0.02)
        out = self.stop()
        raise AssertionError(
            f"server did not accept on {sock_path} (exit={self.proc.returncode})\n"
            f"stdout:\n" + "\n".join(out) + "\nstderr:\n" + "\n".join(self.stderr.lines()))

    def stop(self):
        """Kill the server and return its captured standard-output lines."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.stdout:
            self.stdout.join()
        if self.stderr:
            self.stderr.join()
        for pipe in (self.proc.stdout, self.proc.stderr) if self.proc else ():
            if pipe is not None:
                pipe.close()
        if self._master_fd is not None:
            try:
                os.close(self._master_fd)
            except OSError:
                pass
            self._master_fd = None
        if self._own_dir:
            shutil.rmtree(self.sock_dir, ignore_errors=True)
        return self.stdout.lines() if self.stdout else []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- observation -------------------------------------------------------

    def lines(self):
        return self.stdout.lines()

    def raw_lines(self):
        return self.stdout.raw_lines()

    def wait_for_log(self, pattern, timeout=5.0):
        return self.stdout.wait_for(pattern, timeout)

    def alive(self):
        return self.proc.poll() is None

    @property
    def pid(self):
        return self.proc.pid

    def rss_kib(self):
        """Resident set size of the server process in KiB (VmRSS)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS line in /proc status")

    # -- convenience -------------------------------------------------------

    def connect(self, timeout=5.0):
        return Conn(self.sock_path, timeout)

    def request(self, method, target, headers=(), body=b"", timeout=5.0):
        """One request on a fresh connection; returns the Response."""
        with self.connect(timeout) as conn:
            conn.send(build_request(method, target, headers, body))
            return conn.read_response(head=(method == "HEAD"))


def run_to_exit(args=(), env=None, sock_dir=None, argv0=None, binary=None, timeout=10.0, cwd=None):
    """Run the binary to completion. Returns (returncode, stdout_text, stderr_text).

    Fails if it is still running after `timeout` seconds (it is then killed).
    """
    binary = Path(binary) if binary else require_binary()
    own_dir = sock_dir is None
    sock_dir = sock_dir if sock_dir is not None else short_tmpdir()
    try:
        proc = subprocess.Popen(
            [argv0 or str(binary)] + list(args), executable=str(binary),
            env=base_env(sock_dir, env), cwd=cwd,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError(
                f"process still running after {timeout}s; stdout={out!r} stderr={err!r}")
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    finally:
        if own_dir:
            shutil.rmtree(sock_dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# HTTP/2
# ---------------------------------------------------------------------------

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

H2_DATA, H2_HEADERS, H2_SETTINGS, H2_PING, H2_GOAWAY = 0x0, 0x1, 0x4, 0x6, 0x7
H2_SETTINGS_ENABLE_CONNECT_PROTOCOL = 0x8


def h2_frame(ftype, flags=0, stream=0, payload=b""):
    length = len(payload)
    return struct.pack(">BHBBI", length >> 16, length & 0xFFFF, ftype, flags,
                       stream & 0x7FFFFFFF) + payload


def h2_settings(pairs=(), ack=False):
    payload = b"".join(struct.pack(">HI", k, v) for k, v in pairs)
    return h2_frame(H2_SETTINGS, 0x1 if ack else 0x0, 0, payload)


def h2_read_frames(sock_path, data, timeout=3.0, stop=None):
    """Send raw bytes and collect the server's frames until it closes, `timeout`
    passes, or `stop(frames)` is true. Returns (frames, closed) where each frame
    is (type, flags, stream, payload)."""
    frames = []
    with Conn(sock_path, timeout) as conn:
        conn.send(data)
        deadline = time.monotonic() + timeout
        while True:
            while len(conn.buf) >= 9:
                hi, lo, ftype, flags, stream = struct.unpack(">BHBBI", conn.buf[:9])
                length = (hi << 16) | lo
                if len(conn.buf) < 9 + length:
                    break
                frames.append((ftype, flags, stream & 0x7FFFFFFF, conn.buf[9:9 + length]))
                conn.buf = conn.buf[9 + length:]
            if stop and stop(frames):
                return frames, False
            if conn.eof:
                return frames, True
            try:
                conn._fill(deadline)
            except socket.timeout:
                return frames, False


class H2Conn(Conn):
    """A raw HTTP/2 client connection: frames in, frames out."""

    def __init__(self, path, timeout=5.0):
        super().__init__(path, timeout)
        self.frames = []

    def read_frames(self, stop, timeout=None):
        """Collect frames until `stop(self.frames)` is true, the peer closes or
        the time runs out. Returns True when `stop` was satisfied."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            while len(self.buf) >= 9:
                hi, lo, ftype, flags, stream = struct.unpack(">BHBBI", self.buf[:9])
                length = (hi << 16) | lo
                if len(self.buf) < 9 + length:
                    break
                self.frames.append((ftype, flags, stream & 0x7FFFFFFF, self.buf[9:9 + length]))
                self.buf = self.buf[9 + length:]
            if stop(self.frames):
                return True
            if self.eof:
                return False
            try:
                self._fill(deadline)
            except socket.timeout:
                return False

    def handshake(self, settings=()):
        """Preface and SETTINGS both ways, acknowledging the server's SETTINGS."""
        self.send(H2_PREFACE + h2_settings(settings))
        ok = self.read_frames(lambda fs: any(f[0] == H2_SETTINGS and not f[1] & 1 for f in fs))
        if not ok:
            raise AssertionError(f"no SETTINGS from the server: {self.frames}")
        self.send(h2_settings(ack=True))


def h2_settings_values(payload):
    return [struct.unpack(">HI", payload[i:i + 6]) for i in range(0, len(payload) - len(payload) % 6, 6)]


def curl_available():
    return shutil.which("curl") is not None


def curl(sock_path, urls, args=(), timeout=15.0):
    """Run curl over the Unix socket with HTTP/2 prior knowledge.

    `urls` are paths (e.g. "/health"). Returns CompletedProcess with bytes output."""
    cmd = ["curl", "--unix-socket", sock_path, "--http2-prior-knowledge", "-sS",
           "--max-time", str(int(timeout))] + list(args)
    for u in urls:
        cmd.append("http://localhost" + u)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)


def curl_h2(sock_path, path, method=None, headers=(), data=None, timeout=15.0):
    """One HTTP/2 request through curl; returns a Response."""
    args = ["-i"]
    head = method == "HEAD"
    if head:
        args.append("--head")
    elif method:
        args += ["-X", method]
    for name, value in headers:
        args += ["-H", f"{name}: {value}"]
    if data is not None:
        args += ["--data-binary", data]
    proc = curl(sock_path, [path], args, timeout)
    if proc.returncode != 0:
        raise AssertionError(f"curl failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    resp, _ = parse_one_response(proc.stdout, head=head)
    return resp
