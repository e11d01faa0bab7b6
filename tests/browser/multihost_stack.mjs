// UI processes on several "hosts" that share nothing but TCP (README "Running
// on more than one host"), for the browser test and scripts/run_hosts.sh's
// layout: the reference backend appending its events to Redis on
// 127.0.0.1, and per host a socket directory of its own whose rpc.sock is
// nginx stream's (forwarding to the backend host's rpc.sock over TCP), a UI
// process reading its events from Redis, and the front proxy with user
// affinity over the hosts' ui.sock (deploy/multihost.local.nginx.conf.in).
//
// Returns { base, hosts, rpc(method, params), uiHealth(i), stopUi(i),
// startUi(i), stopRedis(), startRedis(), close() }; `hosts[i]` holds
// { socketDir, uiSock, proc, base } with `base` the host's own port.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {
  NGINX, ROOT, SERVER_BIN, UI_BIN, assertAlive, connectable, freePort, getJson, stackSkipReason, startProcess,
  rpcThrough, stopProcess, waitFor,
} from './local_stack.mjs';

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/bin'])) {
    if (dir && existsSync(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}

export const REDIS_SERVER = findOnPath('redis-server');
const NGINX_MODULES = '/usr/lib/nginx/modules';

export function multiHostSkipReason() {
  const base = stackSkipReason();
  if (base) return base;
  if (!REDIS_SERVER) return 'redis-server is not installed';
  if (!existsSync(path.join(NGINX_MODULES, 'ngx_stream_module.so'))) return 'nginx stream module not installed (libnginx-mod-stream)';
  return null;
}

// One RESP command on a fresh TCP connection; resolves to the raw reply.
function redisCommand(port, args) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let out = '';
    s.on('connect', () => {
      s.write(`*${args.length}\r\n${args.map((a) => `$${Buffer.byteLength(String(a))}\r\n${a}\r\n`).join('')}`);
    });
    s.on('data', (d) => {
      out += d;
      if (out.endsWith('\r\n')) {
        s.destroy();
        resolve(out);
      }
    });
    s.on('error', reject);
  });
}

export async function startMultiHostStack({ hosts: hostCount = 2 } = {}) {
  const tmp = mkdtempSync('/tmp/olvm');
  const backendDir = path.join(tmp, 'backend');
  const redisDir = path.join(tmp, 'redis');
  const runDir = path.join(tmp, 'run');
  for (const d of [path.join(backendDir, 'olve_assistance'), redisDir, runDir]) mkdirSync(d, { recursive: true });
  const env = { PATH: process.env.PATH || '/usr/bin:/bin', HOME: tmp, NO_COLOR: '1' };
  const backendRpc = path.join(backendDir, 'olve_assistance', 'rpc.sock');
  const [redisPort, rpcPort, port] = [await freePort(), await freePort(), await freePort()];
  const redisAddress = `127.0.0.1:${redisPort}`;

  const hosts = [];
  for (let i = 0; i < hostCount; i += 1) {
    const dir = path.join(tmp, `host${i + 1}`);
    mkdirSync(path.join(dir, 'olve_assistance'), { recursive: true });
    hosts.push({ socketDir: dir, uiSock: path.join(dir, 'olve_assistance', 'ui.sock'), proc: null, base: null });
  }

  const stack = {
    tmp, hosts, base: null, backend: null, redis: null, nginx: null, redisAddress,

    async startRedis() {
      this.redis = startProcess('redis-server', REDIS_SERVER, [
        '--bind', '127.0.0.1', '--port', String(redisPort), '--dir', redisDir, '--appendonly', 'yes',
        '--appendfsync', 'always', '--save', '', '--daemonize', 'no'], env);
      await waitFor(async () => {
        assertAlive(this.redis);
        return (await redisCommand(redisPort, ['PING']).catch(() => '')).startsWith('+PONG');
      }, { timeout: 10000, message: 'redis-server' });
    },

    // A clean shutdown: with the append-only file, the stream survives.
    async stopRedis() {
      await stopProcess(this.redis);
      this.redis = null;
    },

    async startBackend() {
      this.backend = startProcess('backend', SERVER_BIN,
        ['--db', path.join(tmp, 't.db'), '--dev', '--seed', '--redis', redisAddress],
        { ...env, OLVE_SOCKET_DIR: backendDir });
      await waitFor(async () => {
        assertAlive(this.backend);
        return existsSync(backendRpc) && connectable(backendRpc);
      }, { timeout: 10000, message: 'rpc.sock' });
    },

    // Starts the UI process of host i and waits until it listens and reads
    // the stream.
    async startUi(i) {
      const host = hosts[i];
      const proc = startProcess(`UI host ${i + 1}`, UI_BIN, ['--redis', redisAddress],
        { ...env, OLVE_SOCKET_DIR: host.socketDir, CORDYL_AUTH_MODE: 'dev', OLVE_SESSION_GRACE: '120' });
      host.proc = proc;
      await waitFor(async () => {
        assertAlive(proc);
        return existsSync(host.uiSock) && await connectable(host.uiSock)
          && proc.output.includes('connected to redis stream');
      }, { timeout: 10000, message: `UI host ${i + 1} on ${host.uiSock}` });
    },

    async stopUi(i, signal = 'SIGTERM') {
      await stopProcess(hosts[i].proc, signal);
      hosts[i].proc = null;
    },

    uiHealth(i) {
      return getJson(hosts[i].uiSock, '/health');
    },

    rpc(method, params = {}) {
      return rpcThrough(this.base, method, params);
    },

    async close() {
      try {
        const pid = Number(readFileSync(path.join(runDir, 'nginx.pid'), 'utf8').trim());
        if (pid && (!this.nginx || pid !== this.nginx.proc.pid)) process.kill(pid, 'SIGTERM');
      } catch {
        // no pid file: nothing beyond the spawned process
      }
      await stopProcess(this.nginx);
      for (const host of hosts) await stopProcess(host.proc);
      await stopProcess(this.backend);
      await stopProcess(this.redis);
      rmSync(tmp, { recursive: true, force: true });
    },
  };

  try {
    await stack.startRedis();
    await stack.startBackend();

    // nginx first: the UI hosts' rpc.sock are its listeners.
    let streams = '';
    let upstream = '';
    let servers = '';
    for (let i = 0; i < hostCount; i += 1) {
      const rpcSock = path.join(hosts[i].socketDir, 'olve_assistance', 'rpc.sock');
      streams += `    server {\n        listen unix:${rpcSock};\n        proxy_pass 127.0.0.1:${rpcPort};\n    }\n`;
      upstream += `        server unix:${hosts[i].uiSock} max_fails=0;\n`;
      const own = await freePort();
      hosts[i].base = `http://127.0.0.1:${own}`;
      servers += `
    server {
        listen 127.0.0.1:${own};
        client_max_body_size 40m;
        location / {
            proxy_pass http://unix:${hosts[i].uiSock}:;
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
    writeFileSync(path.join(runDir, 'hosts-stream.conf'), streams);
    writeFileSync(path.join(runDir, 'hosts-upstream.conf'), upstream);
    writeFileSync(path.join(runDir, 'servers.conf'), servers);
    const user = execFileSync('id', ['-un']).toString().trim();
    const conf = readFileSync(path.join(ROOT, 'deploy', 'multihost.local.nginx.conf.in'), 'utf8')
      .replaceAll('@NGINX_MODULES@', NGINX_MODULES)
      .replaceAll('@USER@', user)
      .replaceAll('@PORT@', String(port))
      .replaceAll('@RPC_PORT@', String(rpcPort))
      .replaceAll('@BACKEND_RPC_SOCK@', backendRpc)
      .replaceAll('@RUN_DIR@', runDir);
    writeFileSync(path.join(runDir, 'nginx.conf'), conf);
    stack.nginx = startProcess('nginx', NGINX, ['-p', runDir, '-c', path.join(runDir, 'nginx.conf')], env);
    for (const host of hosts) {
      const rpcSock = path.join(host.socketDir, 'olve_assistance', 'rpc.sock');
      await waitFor(() => { assertAlive(stack.nginx); return existsSync(rpcSock); }, { message: rpcSock });
    }
    for (let i = 0; i < hostCount; i += 1) await stack.startUi(i);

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
