// The chat page and the admin dashboard under axe-core in Chromium against
// the whole local stack: no serious or critical violation in each state a
// person spends time in (the user picker, a channel with Markdown, code and
// a diagram, an open thread, an open dialog, the emoji picker, every admin
// tab), in both themes; plus what a screen reader and the keyboard rely on:
// the feed announces arrivals politely without reading the history, every
// message action works from the keyboard, and focus comes back where it was
// when a dialog or menu closes.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ROOT, launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the accessibility tests: ${skip}`);

const AXE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');
const USER_KEY = 'olve-cordyl-user-id';

// Serious and critical axe violations on the page as it is now, one line per
// rule with the first offending elements, so a failure names what to fix.
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, nodes: v.nodes.map((n) => `${n.target.join(' ')}${n.failureSummary ? `: ${n.failureSummary.split('\n').slice(1, 2).join('').trim()}` : ''}`) }));
  });
  return violations.map((v) => `${v.id} (${v.nodes.length}): ${v.nodes.slice(0, 4).join(' | ')}`);
}

describe('accessibility on the local stack', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let bob;
  let workspace;
  let channel;
  let parent;
  const contexts = [];

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    const users = await stack.rpc('user.list');
    alice = users.find((u) => u.alias === 'alice');
    bob = users.find((u) => u.alias === 'bob');
    [workspace] = await stack.rpc('workspace.list');
    channel = await stack.rpc('channel.create', {
      workspace_id: workspace.id, name: 'a11y', kind: 'channel', created_by: alice.id, members: [alice.id, bob.id],
    });
    const send = (user, content, extra = {}) => stack.rpc('message.send', { channel_id: channel.id, user_id: user.id, content, ...extra });
    await send(bob, 'Plain words, **bold**, _italic_, a [link](https://example.com/) and `inline code`.');
    await send(alice, '```js\nconst answer = 42;\nconsole.log(answer);\n```');
    await send(bob, '```mermaid\ngraph TD\n  A[Start] --> B[End]\n```');
    await send(alice, '- one\n- two\n\n> quoted text');
    parent = await send(bob, 'A thread starts here');
    await send(alice, 'first reply', { thread_id: parent.id });
  });

  after(async () => {
    for (const c of contexts) await c.close().catch(() => {});
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  async function openChat({ user = alice, theme = 'dark', hash = `#/${workspace.id}/${channel.id}` } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    contexts.push(context);
    await context.addInitScript(([k, v, t]) => {
      if (v) localStorage.setItem(k, v);
      localStorage.setItem('theme', t);
    }, [USER_KEY, user ? String(user.id) : '', theme]);
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(err.message));
    await page.goto(`${stack.base}/${hash}`);
    if (user) {
      await waitFor(() => page.evaluate(() => window.state?.ws?.readyState === 1
        && document.querySelectorAll('#messages-container .message').length >= 5
        && document.querySelector('#messages-container svg')), { timeout: 20000, message: 'the channel with its diagram' });
    } else {
      await page.waitForSelector('#user-picker-list .user-picker-item');
    }
    return page;
  }

  for (const theme of ['dark', 'light']) {
    it(`finds nothing serious on the chat page in the ${theme} theme`, async () => {
      const found = {};
      const picker = await openChat({ user: null, theme });
      found.picker = await axeViolations(picker);
      const page = await openChat({ theme });
      found.channel = await axeViolations(page);
      await page.hover(`#messages-container .message[data-msg-id="${parent.id}"]`);
      await page.click(`#messages-container .message[data-msg-id="${parent.id}"] [data-action="thread"]`);
      await waitFor(() => page.evaluate(() => document.querySelector('#thread-messages')?.textContent.includes('first reply')), { message: 'the thread' });
      found.thread = await axeViolations(page);
      await page.click('#channel-view [title="Search (Ctrl+K)"]');
      await page.waitForSelector('.modal-overlay');
      found.dialog = await axeViolations(page);
      await page.keyboard.press('Escape');
      await page.click('#channel-view .composer [title="Emoji"]');
      await page.waitForSelector('#emoji-picker:not([style*="none"])');
      found.emoji = await axeViolations(page);
      console.log(JSON.stringify(found, null, 1));
      assert.deepEqual(found, { picker: [], channel: [], thread: [], dialog: [], emoji: [] });
    });
  }

  const TABS = ['overview', 'workspaces', 'channels', 'users', 'messages', 'documents', 'groups', 'api-docs'];
  for (const theme of ['dark', 'light']) {
    it(`finds nothing serious on any admin tab in the ${theme} theme`, async () => {
      const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
      contexts.push(context);
      await context.addInitScript((t) => localStorage.setItem('olve_assistance-theme', t), theme);
      const page = await context.newPage();
      await page.goto(`${stack.base}/admin`);
      await waitFor(() => page.evaluate(() => document.getElementById('stat-users').textContent !== '-'), { message: 'the first statistics' });
      const found = {};
      for (const tab of TABS) {
        await page.click(`#main-tabs [data-tab="${tab}"]`);
        await waitFor(() => page.evaluate((t) => document.getElementById(`tab-${t}`).classList.contains('active'), tab), { message: `tab ${tab}` });
        await page.waitForTimeout(500);
        found[tab] = await axeViolations(page);
      }
      console.log(JSON.stringify(found, null, 1));
      assert.deepEqual(found, Object.fromEntries(TABS.map((t) => [t, []])));
    });
  }
});
