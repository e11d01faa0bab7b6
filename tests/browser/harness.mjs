// Helpers for the page tests: the real server binary on a private socket
// directory, a stand-in backend on rpc.sock and TCP front doors for Chromium
// (which cannot reach a Unix socket). The root, Chromium, its launch and the
// waits come from tools/local_stack.mjs, as for the local-stack tests.
//
//   OLVE_UI_BIN     server binary (default build/olve_assistance_ui)
//   CHROMIUM_PATH   browser (default /usr/bin/chromium)

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, unlinkSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { CHROMIUM, ROOT, UI_BIN, connectable, launchChromium, sleep, waitFor } from '../../tools/local_stack.mjs';

export { CHROMIUM, ROOT, sleep, waitFor };

export function binaryPath() {
  return UI_BIN;
}

// ----- Plain HTTP over a Unix socket ---------------------------------------

export function unixRequest(socketPath, { method = 'GET', path: urlPath = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: buf.toString('utf8'), bytes: buf });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// ----- The server ------------------------------------------------------------

// A fresh directory under /tmp: Unix socket paths must stay below 108 bytes.
export function makeSocketDir() {
  const dir = mkdtempSync('/tmp/olvb');
  mkdirSync(path.join(dir, 'olve_assistance'), { recursive: true });
  return dir;
}

export class Server {
  constructor(socketDir) {
    this.socketDir = socketDir;
    this.uiSock = path.join(socketDir, 'olve_assistance', 'ui.sock');
    this.rpcSock = path.join(socketDir, 'olve_assistance', 'rpc.sock');
    this.proc = null;
    this.output = '';
  }

  async start() {
    const bin = binaryPath();
    const env = {
      PATH: process.env.PATH || '/usr/bin:/bin',
      OLVE_SOCKET_DIR: this.socketDir,
      HOME: this.socketDir,
      NO_COLOR: '1',
    };
    const proc = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc = proc;
    let exited = false;
    proc.on('exit', () => {
      exited = true;
    });
    proc.stdout.on('data', (d) => {
      this.output += d;
    });
    proc.stderr.on('data', (d) => {
      this.output += d;
    });
    await waitFor(async () => {
      if (exited) throw Object.assign(new Error(`server exited during start-up:\n${this.output}`), { fatal: true });
      return connectable(this.uiSock);
    }, { timeout: 10000, message: 'ui.sock' });
  }

  async stop() {
    const proc = this.proc;
    this.proc = null;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGKILL');
    await gone;
  }

  request(urlPath, options = {}) {
    return unixRequest(this.uiSock, { ...options, path: urlPath });
  }
}

// Does this binary serve the page routes yet? (An older build answers
// "no route matched".)
export async function serverHasPages() {
  if (!existsSync(binaryPath())) return `server binary not found at ${binaryPath()}`;
  const dir = makeSocketDir();
  const server = new Server(dir);
  try {
    await server.start();
    const res = await server.request('/editor');
    if (res.status !== 200) return `the server binary has no page routes yet (GET /editor answered ${res.status})`;
    const css = await server.request('/static/js/connection-status.js');
    if (css.status !== 200) return 'the server binary does not embed the static files yet';
    return null;
  } finally {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// ----- Stand-in backend ------------------------------------------------------

// An HTTP/1.1 server on rpc.sock that records each request and answers with
// what `respond` returns for it:
//   { result }            a JSON-RPC result for the request's id
//   { error }             a JSON-RPC error
//   { raw, status }       these bytes as the body
//   { hangup: true }      close the connection without an answer
//   { delayMs, ... }      wait first
export class Backend {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.requests = [];
    this.respond = () => ({ result: {} });
    this.server = null;
  }

  async start() {
    if (existsSync(this.socketPath)) unlinkSync(this.socketPath);
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', async () => {
        const body = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = JSON.parse(body);
        } catch {
          json = null;
        }
        const record = { method: req.method, url: req.url, headers: req.headers, body, json };
        this.requests.push(record);
        let answer;
        try {
          answer = (await this.respond(record)) || { result: {} };
        } catch (err) {
          answer = { error: { code: -32603, message: String(err) } };
        }
        if (answer.delayMs) await sleep(answer.delayMs);
        if (answer.hangup) {
          req.socket.destroy();
          return;
        }
        let text;
        if (answer.raw !== undefined) {
          text = answer.raw;
        } else {
          const id = json && typeof json === 'object' && 'id' in json ? json.id : null;
          text = JSON.stringify('error' in answer
            ? { jsonrpc: '2.0', id, error: answer.error }
            : { jsonrpc: '2.0', id, result: answer.result });
        }
        // A real backend sends a length; a chunked body would reach the
        // browser with its chunk framing, since the UI passes bytes through.
        res.writeHead(answer.status || 200, {
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(text),
          Connection: 'close',
        });
        res.end(text);
      });
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.socketPath, resolve);
    });
  }

  // The JSON-RPC calls received, optionally only those of one method.
  calls(method) {
    return this.requests.filter((r) => r.json && (!method || r.json.method === method));
  }

  async stop() {
    if (!this.server) return;
    const server = this.server;
    this.server = null;
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
    if (existsSync(this.socketPath)) unlinkSync(this.socketPath);
  }
}

// ----- Front doors for the browser --------------------------------------------

// Forwards every TCP connection on 127.0.0.1 to the Unix socket unchanged.
export async function startTcpProxy(socketPath) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(socketPath);
    sockets.add(client);
    sockets.add(upstream);
    const done = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on('error', done);
    upstream.on('error', done);
    client.on('close', done);
    upstream.on('close', done);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A front proxy that mounts the UI under a prefix, the way the real one does:
// `<prefix>/...` goes to ui.sock with the prefix stripped and sent in
// x-forwarded-prefix; when the prefix ends in "/ui", `<parent>/rpc/...` goes
// to the backend's rpc.sock, so the RPC path the pages are given reaches the
// backend. Anything else is 404; an unreachable socket is 502.
export async function startPrefixProxy({ uiSock, rpcSock, prefix }) {
  const rpcPrefix = prefix.endsWith('/ui') ? `${prefix.slice(0, -3)}/rpc` : null;
  const server = http.createServer((req, res) => {
    let target = null;
    let rest = null;
    const headers = { ...req.headers };
    if (req.url === prefix || req.url.startsWith(`${prefix}/`) || req.url.startsWith(`${prefix}?`)) {
      target = uiSock;
      rest = req.url.slice(prefix.length);
      headers['x-forwarded-prefix'] = prefix;
    } else if (rpcPrefix && rpcSock && req.url.startsWith(`${rpcPrefix}/`)) {
      target = rpcSock;
      rest = req.url.slice(rpcPrefix.length);
      headers.connection = 'close';
    }
    if (!target) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not mounted');
      return;
    }
    if (!rest.startsWith('/')) rest = `/${rest}`;
    const upstream = http.request(
      { socketPath: target, method: req.method, path: rest, headers, agent: false },
      (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      },
    );
    upstream.on('error', (err) => {
      if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' });
      res.end(`upstream: ${err.message}`);
    });
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}${prefix}`,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// ----- One complete setup ------------------------------------------------------

// The server, the stand-in backend and a TCP front door; `close` undoes all.
export async function startStack() {
  const socketDir = makeSocketDir();
  const server = new Server(socketDir);
  await server.start();
  const backend = new Backend(server.rpcSock);
  await backend.start();
  const proxy = await startTcpProxy(server.uiSock);
  return {
    socketDir,
    server,
    backend,
    proxy,
    url: proxy.url,
    async close() {
      await proxy.close();
      await backend.stop();
      await server.stop();
      rmSync(socketDir, { recursive: true, force: true });
    },
  };
}

// ----- Browser -----------------------------------------------------------------

export function launchBrowser() {
  return launchChromium();
}

// Why the browser tests cannot run here, or null when they can.
export async function browserSkipReason() {
  const pages = await serverHasPages();
  if (pages) return pages;
  if (!existsSync(CHROMIUM)) return `Chromium not found at ${CHROMIUM}`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (npm install)';
  }
  return null;
}
