// The whole local stack end to end: the backend (olve_assistance_server, a
// fresh seeded store), the UI server and nginx in front with the repository's
// deploy/local.nginx.conf.in. Checks JSON-RPC and a WebSocket through the
// proxy, then loads the chat and admin pages in Chromium.
//
//   OLVE_UI_BIN      UI server binary (default build/olve_assistance_ui)
//   OLVE_SERVER_BIN  backend binary (default build/server/olve_assistance_server)
//   CHROMIUM_PATH    browser (default /usr/bin/chromium)

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

// Scripts that are not ours to serve: a 404 for these is expected.
const UNBUILT_SCRIPTS = ['js/huddle.js'];
// The admin page links the host shell's sheet at the root; the local stack
// has no host shell, so it 404s here too (as in pages.test.mjs).
const HOST_SHELL_FILES = ['/olve-bootstrap-bridge.css'];

const skip = stackSkipReason();
if (skip) console.log(`# skipping the stack test: ${skip}`);

describe('local stack through the front proxy', { skip: skip || false }, () => {
  let stack;
  let base;
  let browser;

  const rpc = (method, params) => stack.rpc(method, params);

  before(async () => {
    stack = await startLocalStack();
    base = stack.base;
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stack?.close();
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
