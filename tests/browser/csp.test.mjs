// The pages under their Content-Security-Policy, in Chromium behind the
// local stack: the chat page's main flows (a Markdown message with a code
// block and a diagram, a thread, the emoji picker), the editor page and
// every admin tab run without one violation; and a page of another site
// can neither post a message as the signed-in user nor read their events.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { freePort, launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the CSP tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';

// A context whose pages record every CSP violation, from the event and from
// the console, and every uncaught error.
async function watchedPage(browser, storage = {}) {
  const context = await browser.newContext();
  await context.addInitScript((entries) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample || ''}`.trim());
    });
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  page.cspConsole = [];
  page.errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy/i.test(msg.text())) page.cspConsole.push(msg.text());
  });
  page.on('pageerror', (err) => page.errors.push(err.message));
  return page;
}

async function assertNoViolations(page, where) {
  const events = await page.evaluate(() => window.__violations);
  assert.deepEqual({ events, console: page.cspConsole }, { events: [], console: [] }, `CSP violations on ${where}`);
}

async function gotoWithPolicy(page, url) {
  const res = await page.goto(url);
  const headers = res.headers();
  assert.match(headers['content-security-policy'] || '', /script-src 'self'/, `${url} carries the policy`);
  assert.equal(headers['x-content-type-options'], 'nosniff');
  return res;
}

describe('pages under their Content-Security-Policy', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let workspace;
  let general;

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    const users = await stack.rpc('user.list');
    alice = users.find((u) => u.alias === 'alice');
    [workspace] = await stack.rpc('workspace.list');
    const channels = await stack.rpc('channel.list', { workspace_id: workspace.id });
    general = channels.find((c) => c.name === 'general');
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  it('runs the chat page: Markdown, code, a diagram, a thread and the emoji picker', async () => {
    const page = await watchedPage(browser, { [USER_KEY]: String(alice.id) });
    try {
      await gotoWithPolicy(page, `${stack.base}/#/${workspace.id}/${general.id}`);
      await waitFor(() => page.evaluate(() => document.getElementById('channel-view')?.style.display !== 'none'),
        { timeout: 15000, message: 'the channel view' });
      const text = `**bold** _csp_ ${Date.now()}\n\n\`\`\`js\nconst x = 1;\n\`\`\`\n\n\`\`\`mermaid\ngraph TD\nA --> B\n\`\`\``;
      await page.fill('#msg-input', text);
      await page.click('#send-btn');
      await waitFor(() => page.evaluate(() => !!document.querySelector('#messages-container .mermaid-container svg')
        && !!document.querySelector('#messages-container pre code')), { timeout: 15000, message: 'the rendered message' });
      const id = await page.$$eval('#messages-container .message[data-msg-id]', (rows) => Number(rows.at(-1).dataset.msgId));
      const row = `#messages-container .message[data-msg-id="${id}"]`;
      await page.hover(row);
      await page.click(`${row} [data-action="thread"]`);
      await waitFor(() => page.evaluate(() => document.getElementById('thread-panel').style.display !== 'none'),
        { message: 'the thread panel' });
      await page.click('#composer [title="Emoji"], .composer [title="Emoji"], button[title="Emoji"]');
      await waitFor(() => page.evaluate(() => document.getElementById('emoji-picker').style.display !== 'none'),
        { message: 'the emoji picker' });
      await assertNoViolations(page, 'the chat page');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.context().close();
    }
  });

  it('runs the editor page', async () => {
    const [message] = await stack.rpc('message.list', { channel_id: general.id, limit: 1 }).then((r) => r.messages || r);
    const page = await watchedPage(browser);
    try {
      await gotoWithPolicy(page, `${stack.base}/editor?id=${message ? message.id : 1}`);
      await page.waitForLoadState('load');
      await page.fill('textarea', 'some **text**').catch(() => {});
      await assertNoViolations(page, 'the editor page');
    } finally {
      await page.context().close();
    }
  });

  it('runs every admin tab', async () => {
    const page = await watchedPage(browser);
    try {
      await gotoWithPolicy(page, `${stack.base}/admin`);
      const tabs = await page.$$eval('#main-tabs [data-tab]', (els) => els.map((e) => e.dataset.tab));
      assert.ok(tabs.length >= 8, `admin tabs: ${tabs}`);
      for (const tab of tabs) {
        await page.click(`#main-tabs [data-tab="${tab}"]`);
        await waitFor(() => page.evaluate((t) => document.querySelector(`#main-tabs [data-tab="${t}"]`).classList.contains('active'), tab),
          { message: `the ${tab} tab` });
        await page.waitForLoadState('networkidle');
      }
      await page.click('button[title="Refresh"]'); // an inline handler of the markup
      await page.waitForLoadState('networkidle');
      await assertNoViolations(page, 'the admin page');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.context().close();
    }
  });

  it('gives another site\'s page neither a posted message nor the user\'s events', async () => {
    const port = await freePort();
    const evil = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!DOCTYPE html><title>elsewhere</title>');
    });
    await new Promise((resolve) => evil.listen(port, '127.0.0.1', resolve));
    const page = await watchedPage(browser);
    try {
      await page.goto(`http://127.0.0.1:${port}/`);
      const marker = `cross-site ${Date.now()}`;
      const outcome = await page.evaluate(async ({ base, channel, user, text }) => {
        const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'message.send', params: { channel_id: channel, user_id: user, content: text } });
        await fetch(`${base}/rpc`, { method: 'POST', mode: 'no-cors', credentials: 'include', body }).catch(() => {});
        const ws = await new Promise((resolve) => {
          const sock = new WebSocket(`${base.replace('http', 'ws')}/ws/user/${user}`);
          sock.onopen = () => { sock.close(); resolve('open'); };
          sock.onerror = () => resolve('refused');
        });
        return { ws };
      }, { base: stack.base, channel: general.id, user: alice.id, text: marker });
      assert.equal(outcome.ws, 'refused');
      const recent = await stack.rpc('message.list', { channel_id: general.id, limit: 20 });
      assert.equal(JSON.stringify(recent).includes(marker), false, 'the message was not posted');
      assert.match(stack.ui.output, /Cross-origin request refused origin=http:\/\/127\.0\.0\.1:\d+ path=\/rpc/);
    } finally {
      await page.context().close();
      evil.close();
    }
  });
});
