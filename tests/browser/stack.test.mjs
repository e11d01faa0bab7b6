// The whole local stack end to end: the backend (olve_assistance_server, a
// fresh seeded store), the UI server and nginx in front with the repository's
// deploy/local.nginx.conf.in. Checks JSON-RPC and a WebSocket through the
// proxy, then loads the chat and admin pages in Chromium.
//
//   OLVE_UI_BIN      UI server binary (default build/olve_assistance_ui)
//   OLVE_SERVER_BIN  backend binary (default build/server/olve_assistance_server)
//   CHROMIUM_PATH    browser (default /usr/bin/chromium)

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];
// Scripts that are not built yet: a 404 for these is expected.
const UNBUILT_SCRIPTS = ['js/huddle.js'];
// The admin page links the host shell's sheet at the root; the local stack
// has no host shell, so it 404s here too (as in pages.test.mjs).
const HOST_SHELL_FILES = ['/olve-bootstrap-bridge.css'];

function resolveBin(envName, fallback) {
  const raw = process.env[envName] || fallback;
  return path.isAbsolute(raw) ? raw : path.join(ROOT, raw);
}

const UI_BIN = resolveBin('OLVE_UI_BIN', 'build/olve_assistance_ui');
const SERVER_BIN = resolveBin('OLVE_SERVER_BIN', 'build/server/olve_assistance_server');

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin'])) {
    if (dir && existsSync(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}

const NGINX = findOnPath('nginx');

function skipReason() {
  if (!existsSync(UI_BIN)) return `UI binary not found at ${UI_BIN}`;
  if (!existsSync(SERVER_BIN)) return `backend binary not found at ${SERVER_BIN}`;
  if (!NGINX) return 'nginx is not on PATH';
  if (!existsSync(CHROMIUM)) return `Chromium not found at ${CHROMIUM}`;
  return null;
}

const skip = skipReason();
if (skip) console.log(`# skipping the stack test: ${skip}`);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(fn, { timeout = 10000, interval = 50, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    let value;
    try {
      value = await fn();
    } catch (err) {
      if (err && err.fatal) throw err;
      value = null;
    }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A child process whose output is kept for error messages.
function startProcess(name, bin, args, env) {
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = { name, proc, output: '', exited: false };
  proc.stdout.on('data', (d) => { entry.output += d; });
  proc.stderr.on('data', (d) => { entry.output += d; });
  proc.on('exit', () => { entry.exited = true; });
  proc.on('error', (err) => { entry.output += String(err); entry.exited = true; });
  return entry;
}

function assertAlive(entry) {
  if (entry.exited) {
    const err = new Error(`${entry.name} exited during start-up:\n${entry.output}`);
    err.fatal = true;
    throw err;
  }
}

async function stopProcess(entry) {
  if (!entry) return;
  const { proc } = entry;
  if (proc.exitCode !== null || proc.signalCode !== null || entry.exited) return;
  const gone = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 2000);
  await gone;
  clearTimeout(timer);
}

describe('local stack through the front proxy', { skip: skip || false }, () => {
  let tmp;
  let base;
  let backend;
  let ui;
  let nginx;
  let runDir;
  let browser;

  async function rpc(method, params = {}) {
    const res = await fetch(`${base}/rpc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    });
    const text = await res.text();
    assert.equal(res.status, 200, `${method} answered ${res.status}: ${text}`);
    const json = JSON.parse(text);
    assert.ok(!json.error, `${method} failed: ${JSON.stringify(json.error)}`);
    return json.result;
  }

  before(async () => {
    tmp = mkdtempSync('/tmp/olvs');
    const socketDir = path.join(tmp, 's');
    mkdirSync(path.join(socketDir, 'olve_assistance'), { recursive: true });
    runDir = path.join(tmp, 'run');
    mkdirSync(runDir, { recursive: true });

    const env = {
      PATH: process.env.PATH || '/usr/bin:/bin',
      HOME: tmp,
      OLVE_SOCKET_DIR: socketDir,
      NO_COLOR: '1',
    };
    backend = startProcess('backend', SERVER_BIN, ['--db', path.join(tmp, 't.db'), '--seed', '--dev'], env);
    ui = startProcess('UI server', UI_BIN, [], { ...env, CORDYL_AUTH_MODE: 'dev' });

    const uiSock = path.join(socketDir, 'olve_assistance', 'ui.sock');
    const rpcSock = path.join(socketDir, 'olve_assistance', 'rpc.sock');
    await waitFor(() => {
      assertAlive(backend);
      assertAlive(ui);
      return existsSync(uiSock) && existsSync(rpcSock);
    }, { timeout: 10000, message: 'ui.sock and rpc.sock' });

    const port = await freePort();
    const user = execFileSync('id', ['-un']).toString().trim();
    const conf = readFileSync(path.join(ROOT, 'deploy', 'local.nginx.conf.in'), 'utf8')
      .replaceAll('@USER@', user)
      .replaceAll('@PORT@', String(port))
      .replaceAll('@RUN_DIR@', runDir)
      .replaceAll('@SOCKET_DIR@', socketDir);
    writeFileSync(path.join(runDir, 'nginx.conf'), conf);
    nginx = startProcess('nginx', NGINX, ['-p', runDir, '-c', path.join(runDir, 'nginx.conf')], env);

    base = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      assertAlive(nginx);
      const res = await fetch(`${base}/health`);
      await res.arrayBuffer();
      return res.status === 200;
    }, { timeout: 10000, message: `${base}/health to answer 200` });

    const { chromium } = await import('playwright-core');
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    // nginx: the master from its pid file (normally the process we spawned).
    if (runDir) {
      try {
        const pid = Number(readFileSync(path.join(runDir, 'nginx.pid'), 'utf8').trim());
        if (pid && (!nginx || pid !== nginx.proc.pid)) process.kill(pid, 'SIGTERM');
      } catch {
        // no pid file: nothing beyond the spawned process
      }
    }
    await stopProcess(nginx);
    await stopProcess(ui);
    await stopProcess(backend);
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  let alice;
  let general;

  it('reaches the backend over JSON-RPC through the proxy', async () => {
    const users = await rpc('user.list');
    assert.ok(Array.isArray(users), `user.list result is not an array: ${JSON.stringify(users)}`);
    assert.equal(users.length, 4);
    const names = users.map((u) => u.username ?? u.name ?? u.display_name);
    for (const n of ['alice', 'bob', 'carol', 'dave']) {
      assert.ok(names.some((x) => String(x).toLowerCase().includes(n)), `no ${n} in ${JSON.stringify(names)}`);
    }
    alice = users.find((u) => String(u.username ?? u.name ?? u.display_name).toLowerCase().includes('alice'));

    const workspaces = await rpc('workspace.list');
    assert.ok(Array.isArray(workspaces) && workspaces.length > 0, 'no workspaces');
    const channels = await rpc('channel.list', { workspace_id: workspaces[0].id });
    assert.ok(Array.isArray(channels), `channel.list result is not an array: ${JSON.stringify(channels)}`);
    general = channels.find((c) => String(c.name).replace(/^#/, '') === 'general');
    assert.ok(general, `no #general in ${JSON.stringify(channels.map((c) => c.name))}`);
  });

  it('delivers message.created over a WebSocket through the proxy', async (t) => {
    if (!alice || !general) return t.skip('needs the JSON-RPC check to pass first');
    const page = await browser.newPage();
    try {
      await page.goto(`${base}/health`);
      const wsUrl = `${base.replace('http', 'ws')}/ws/user/${alice.id}`;
      await page.evaluate((url) => new Promise((resolve, reject) => {
        window.frames_ = [];
        const ws = new WebSocket(url);
        window.ws_ = ws;
        ws.onmessage = (e) => window.frames_.push(typeof e.data === 'string' ? e.data : '');
        ws.onopen = () => resolve();
        ws.onerror = () => reject(new Error(`WebSocket ${url} failed`));
        setTimeout(() => reject(new Error(`WebSocket ${url} did not open`)), 5000);
      }), wsUrl);

      const content = 'hello from the stack';
      await rpc('message.send', { channel_id: general.id, user_id: alice.id, content });

      await waitFor(async () => {
        const frames = await page.evaluate(() => window.frames_);
        return frames.some((f) => {
          try {
            const j = JSON.parse(f);
            return j.type === 'message.created' && j.message && j.message.content === content;
          } catch {
            return false;
          }
        });
      }, { timeout: 5000, message: 'a message.created frame with the sent content' });
    } finally {
      await page.close();
    }
  });

  for (const route of ['/', '/admin']) {
    it(`loads ${route} in Chromium without unexpected errors`, async () => {
      const page = await browser.newPage();
      const problems = [];
      const isUnbuilt = (url) => UNBUILT_SCRIPTS.some((s) => url.includes(s))
        || HOST_SHELL_FILES.includes(new URL(url).pathname);
      page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      page.on('response', (res) => {
        if (res.status() >= 400 && !(res.status() === 404 && isUnbuilt(res.url()))) {
          problems.push(`${res.status()} for ${res.url()}`);
        }
      });
      page.on('requestfailed', (req) => {
        if (!isUnbuilt(req.url())) problems.push(`request failed: ${req.url()} (${req.failure()?.errorText})`);
      });
      page.on('console', (msg) => {
        if (msg.type() !== 'error') return;
        const text = msg.text();
        // The browser logs each failed load; those are judged by their responses above.
        if (/Failed to load resource/.test(text)) return;
        problems.push(`console error: ${text}`);
      });
      try {
        const res = await page.goto(`${base}${route}`, { waitUntil: 'load' });
        assert.equal(res.status(), 200);
        if (route === '/') {
          await waitFor(() => page.evaluate(() => {
            const dot = document.getElementById('conn-status-dot');
            if (!dot) return false;
            const cls = dot.classList;
            return cls.contains('status-dot') && !cls.contains('disconnected') && !cls.contains('backend-down')
              && window._connectionStatusState === 'connected';
          }), { timeout: 15000, interval: 100, message: 'the status dot to show connected' });
        }
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});
