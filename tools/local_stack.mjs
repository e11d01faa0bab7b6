// The whole local stack for browser tests and benchmarks: the reference
// backend (olve_assistance_server on a fresh store), the UI server and nginx
// with deploy/local.nginx.conf.in, on a free port and a temporary directory.
// With `uiProcesses: N` it runs N UI processes behind nginx's hashed upstream,
// as scripts/run.sh does with UI_PROCESSES=N, plus one port per process
// (`stack.uis[i].base`) for tests that must reach a given process. Also the
// pieces every browser test shares: the checkout root, Chromium and its
// launch, waits.
//
//   OLVE_UI_BIN      UI server binary (default build/olve_assistance_ui)
//   OLVE_SERVER_BIN  backend binary (default build/server/olve_assistance_server)
//   CHROMIUM_PATH    browser (default /usr/bin/chromium)

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

function resolveBin(envName, fallback) {
  const raw = process.env[envName] || fallback;
  return path.isAbsolute(raw) ? raw : path.join(ROOT, raw);
}

export const UI_BIN = resolveBin('OLVE_UI_BIN', 'build/olve_assistance_ui');
export const SERVER_BIN = resolveBin('OLVE_SERVER_BIN', 'build/server/olve_assistance_server');

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin'])) {
    if (dir && existsSync(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}

export const NGINX = findOnPath('nginx');

// Why the stack cannot run here, or null when it can.
export function stackSkipReason() {
  if (!existsSync(UI_BIN)) return `UI binary not found at ${UI_BIN}`;
  if (!existsSync(SERVER_BIN)) return `backend binary not found at ${SERVER_BIN}`;
  if (!NGINX) return 'nginx is not on PATH';
  if (!existsSync(CHROMIUM)) return `Chromium not found at ${CHROMIUM}`;
  return null;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `fn` until it returns a truthy value; thrown errors count as "not yet"
// unless they are marked fatal.
export async function waitFor(fn, { timeout = 10000, interval = 50, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError = null;
  for (;;) {
    let value;
    try {
      value = await fn();
    } catch (err) {
      if (err && err.fatal) throw err;
      lastError = err;
      value = null;
    }
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${message}${lastError ? ` (last error: ${lastError.message})` : ''}`);
    }
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// One JSON-RPC call through the stack's front door; its result, or an
// error naming the method.
export async function rpcThrough(base, method, params = {}) {
  const res = await fetch(`${base}/rpc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${method} answered ${res.status}: ${text}`);
  const json = JSON.parse(text);
  if (json.error) throw new Error(`${method} failed: ${JSON.stringify(json.error)}`);
  return json.result;
}

// The seeded users alice and bob, the seeded workspace and a new channel of
// the two: where most browser tests start.
export async function channelOfAliceAndBob(stack, name) {
  const users = await stack.rpc('user.list');
  const alice = users.find((u) => u.alias === 'alice');
  const bob = users.find((u) => u.alias === 'bob');
  const [workspace] = await stack.rpc('workspace.list');
  const channel = await stack.rpc('channel.create', {
    workspace_id: workspace.id, name, kind: 'channel', created_by: alice.id, members: [alice.id, bob.id],
  });
  return { alice, bob, workspace, channel };
}

// A child process whose output is kept for error messages.
export function startProcess(name, bin, args, env) {
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = { name, proc, output: '', exited: false };
  proc.stdout.on('data', (d) => { entry.output += d; });
  proc.stderr.on('data', (d) => { entry.output += d; });
  proc.on('exit', () => { entry.exited = true; });
  proc.on('error', (err) => { entry.output += String(err); entry.exited = true; });
  return entry;
}

export function assertAlive(entry) {
  if (entry.exited) {
    const err = new Error(`${entry.name} exited during start-up:\n${entry.output}`);
    err.fatal = true;
    throw err;
  }
}

export async function stopProcess(entry, signal = 'SIGTERM') {
  if (!entry) return;
  const { proc } = entry;
  if (proc.exitCode !== null || proc.signalCode !== null || entry.exited) return;
  const gone = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill(signal);
  const timer = setTimeout(() => proc.kill('SIGKILL'), 2000);
  await gone;
  clearTimeout(timer);
}

export function connectable(socketPath) {
  return new Promise((resolve) => {
    const s = net.connect(socketPath);
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// GET on a Unix socket; resolves to the parsed JSON body.
export function getJson(socketPath, urlPath) {
  return new Promise((resolve, reject) => {
    const req = http.get({ socketPath, path: urlPath, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch (err) {
          reject(err);
        }
      });
    });
    req.on('error', reject);
  });
}

// A server block of its own for one UI process (tests that must reach a
// given process; the main port hashes users over all of them).
function directServerBlock(index, uiSock, port) {
  return `
    upstream olve_ui_${index} {
        server unix:${uiSock};
    }
    server {
        listen 127.0.0.1:${port};
        client_max_body_size 40m;
        location / {
            proxy_pass http://olve_ui_${index};
            proxy_http_version 1.1;
            proxy_set_header X-Forwarded-Host $http_host;
            proxy_set_header X-Forwarded-Proto $scheme;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
            proxy_read_timeout 1h;
            proxy_buffering off;
        }
    }
`;
}

// nginx's configuration for the local stack in `runDir`: deploy/local.nginx.conf.in
// on `port`, the UI processes after the first (whose ui.sock the template
// names itself) in ui-upstream.conf, and `servers` (extra server blocks) in
// servers.conf. scripts/run.sh writes its configuration through this too
// (`node tools/local_stack.mjs nginx-conf ...`).
export function writeNginxConf({ runDir, port, socketDir, moreUiSocks = [], servers = '' }) {
  writeFileSync(path.join(runDir, 'ui-upstream.conf'),
    moreUiSocks.map((sock) => `        server unix:${sock} max_fails=0;\n`).join(''));
  if (servers) writeFileSync(path.join(runDir, 'servers.conf'), servers);
  const user = execFileSync('id', ['-un']).toString().trim();
  const conf = readFileSync(path.join(ROOT, 'deploy', 'local.nginx.conf.in'), 'utf8')
    .replaceAll('@USER@', user)
    .replaceAll('@PORT@', String(port))
    .replaceAll('@RUN_DIR@', runDir)
    .replaceAll('@SOCKET_DIR@', socketDir);
  const confPath = path.join(runDir, 'nginx.conf');
  writeFileSync(confPath, conf);
  return confPath;
}

// Starts backend, UI server(s) and nginx. Options:
//   seed         seed the store with alice, bob, carol, dave and #general (default true)
//   backendArgs  extra backend arguments
//   uiProcesses  UI processes behind nginx (default 1). Process 1 uses the
//                stack's socket directory; process i (from 2) a directory of
//                its own whose rpc.sock and events.sock link to the backend's.
//   uiEnv     extra environment of the UI servers (e.g. OLVE_STATIC_REVALIDATE);
//             sessions outlive their last connection by 120 s as in
//             scripts/run.sh unless it sets OLVE_SESSION_GRACE itself
// Returns { base, uis, rpc(method, params), stopBackend(), startBackend(),
// stopUi(i), startUi(i), uiHealth(i), close() }; `uis[i]` (0-based) holds
// { socketDir, uiSock, proc, base } with `base` the process's own port
// (only when uiProcesses > 1).
export async function startLocalStack({ seed = true, backendArgs = [], uiProcesses = 1, uiEnv = {} } = {}) {
  const tmp = mkdtempSync('/tmp/olvs');
  const socketDir = path.join(tmp, 's');
  mkdirSync(path.join(socketDir, 'olve_assistance'), { recursive: true });
  const runDir = path.join(tmp, 'run');
  mkdirSync(runDir, { recursive: true });
  const dbPath = path.join(tmp, 't.db');
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: tmp,
    OLVE_SOCKET_DIR: socketDir,
    NO_COLOR: '1',
  };
  const uiSock = path.join(socketDir, 'olve_assistance', 'ui.sock');
  const rpcSock = path.join(socketDir, 'olve_assistance', 'rpc.sock');

  const eventsSock = path.join(socketDir, 'olve_assistance', 'events.sock');
  const uis = [];
  for (let i = 0; i < uiProcesses; i += 1) {
    let dir = socketDir;
    if (i > 0) {
      dir = path.join(tmp, `u${i + 1}`);
      mkdirSync(path.join(dir, 'olve_assistance'), { recursive: true });
      symlinkSync(rpcSock, path.join(dir, 'olve_assistance', 'rpc.sock'));
      symlinkSync(eventsSock, path.join(dir, 'olve_assistance', 'events.sock'));
    }
    uis.push({ socketDir: dir, uiSock: path.join(dir, 'olve_assistance', 'ui.sock'), proc: null, base: null });
  }

  const stack = {
    tmp, socketDir, uiSock, rpcSock, base: null,
    backend: null, ui: null, nginx: null, uis,

    // Starts the backend and, when UI processes run, waits until each one's
    // event subscriber is connected again: until then (its back-off after the
    // backend went away) events published would not reach any browser.
    async startBackend(firstStart = false) {
      const subscriptions = (entry) => entry.proc && !entry.proc.exited
        ? entry.proc.output.split('connected to events.sock').length - 1 : null;
      const before = uis.map(subscriptions);
      const args = ['--db', dbPath, '--dev', ...backendArgs];
      if (firstStart && seed) args.push('--seed');
      this.backend = startProcess('backend', SERVER_BIN, args, env);
      await waitFor(async () => {
        assertAlive(this.backend);
        return existsSync(rpcSock) && connectable(rpcSock);
      }, { timeout: 10000, message: 'rpc.sock' });
      await waitFor(() => uis.every((entry, i) => before[i] === null || entry.proc.exited
        || subscriptions(entry) > before[i]), { timeout: 40000, message: 'the UI processes to subscribe again' });
    },

    async stopBackend() {
      await stopProcess(this.backend, 'SIGKILL');
      this.backend = null;
      rmSync(rpcSock, { force: true });
      rmSync(path.join(socketDir, 'olve_assistance', 'events.sock'), { force: true });
    },

    // Starts UI process i (0-based) and waits until it listens and its event
    // subscriber is connected (before that, events would not reach it).
    async startUi(i) {
      const entry = uis[i];
      const proc = startProcess(`UI server ${i + 1}`, UI_BIN, [],
        { ...env, OLVE_SOCKET_DIR: entry.socketDir, CORDYL_AUTH_MODE: 'dev', OLVE_SESSION_GRACE: '120', ...uiEnv });
      entry.proc = proc;
      if (i === 0) this.ui = proc;
      await waitFor(async () => {
        assertAlive(proc);
        return existsSync(entry.uiSock) && await connectable(entry.uiSock)
          && (!this.backend || proc.output.includes('connected to events.sock'));
      }, { timeout: 10000, message: `UI server ${i + 1} on ${entry.uiSock}` });
    },

    // Ends UI process i the way a crash or an upgrade does (the process has
    // no shutdown path): its socket file stays and refuses connections.
    async stopUi(i, signal = 'SIGTERM') {
      await stopProcess(uis[i].proc, signal);
      uis[i].proc = null;
      if (i === 0) this.ui = null;
    },

    // The /health document of UI process i, straight from its socket.
    uiHealth(i) {
      return getJson(uis[i].uiSock, '/health');
    },

    rpc(method, params = {}) {
      return rpcThrough(this.base, method, params);
    },

    async close() {
      if (runDir) {
        try {
          const pid = Number(readFileSync(path.join(runDir, 'nginx.pid'), 'utf8').trim());
          if (pid && (!this.nginx || pid !== this.nginx.proc.pid)) process.kill(pid, 'SIGTERM');
        } catch {
          // no pid file: nothing beyond the spawned process
        }
      }
      await stopProcess(this.nginx);
      for (const entry of uis) await stopProcess(entry.proc);
      await stopProcess(this.backend);
      rmSync(tmp, { recursive: true, force: true });
    },
  };

  try {
    await stack.startBackend(true);
    for (let i = 0; i < uiProcesses; i += 1) await stack.startUi(i);

    const port = await freePort();
    let servers = '';
    if (uiProcesses > 1) {
      for (let i = 0; i < uiProcesses; i += 1) {
        const own = await freePort();
        uis[i].base = `http://127.0.0.1:${own}`;
        servers += directServerBlock(i + 1, uis[i].uiSock, own);
      }
    }
    writeNginxConf({ runDir, port, socketDir, moreUiSocks: uis.slice(1).map((u) => u.uiSock), servers });
    stack.nginx = startProcess('nginx', NGINX, ['-p', runDir, '-c', path.join(runDir, 'nginx.conf')], env);

    stack.base = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      assertAlive(stack.nginx);
      const res = await fetch(`${stack.base}/health`);
      await res.arrayBuffer();
      return res.status === 200;
    }, { timeout: 10000, message: `${stack.base}/health to answer 200` });
  } catch (err) {
    await stack.close();
    throw err;
  }
  return stack;
}

export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// node tools/local_stack.mjs nginx-conf RUN_DIR PORT SOCKET_DIR [UI_SOCK...]
// writes the configuration for scripts/run.sh and prints its path.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url) && process.argv[2] === 'nginx-conf') {
  const [runDir, port, socketDir, ...moreUiSocks] = process.argv.slice(3);
  console.log(writeNginxConf({ runDir, port, socketDir, moreUiSocks }));
}
