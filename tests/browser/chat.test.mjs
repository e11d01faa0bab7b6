// The chat client in Chromium against the whole local stack (reference
// backend, UI server, nginx): signing in, the sidebar and unread counts,
// routes, the feed, sending, live delivery to another user, typing,
// reconnecting with catch-up, drafts, and hostile text.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchChromium, sleep, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the chat client tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';

// A page of its own browser context, signed in as `user` through the stored
// user id (or left at the picker when `user` is null).
async function openChat(browser, base, user, { hash = '', storage = {}, headers = null, wait = true } = {}) {
  const context = await browser.newContext();
  if (headers) await context.setExtraHTTPHeaders(headers);
  const init = { ...storage };
  if (user) init[USER_KEY] = String(user.id);
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, init);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(`${base}/${hash}`);
  if (user && wait) await waitForFeed(page);
  return page;
}

async function waitForFeed(page) {
  await waitFor(() => page.evaluate(() => {
    const view = document.getElementById('channel-view');
    const box = document.getElementById('messages-container');
    return view && view.style.display !== 'none' && box && box.children.length > 0;
  }), { timeout: 15000, message: 'the channel view with its feed' });
}

const rowIds = (page) => page.$$eval('#messages-container .message[data-msg-id]', (rows) => rows.map((r) => Number(r.dataset.msgId)));

// The frames the page's socket sends from now on: they are seen from the
// next socket on, so it reconnects to watch them.
async function watchSentFrames(page) {
  const frames = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => frames.push(String(f.payload))));
  await page.evaluate(() => window.state.ws.close());
  await waitFor(() => page.evaluate(() => window.state.ws && window.state.ws.readyState === 1), { message: 'the socket reconnected' });
  return frames;
}

// A page of `user` whose socket reaches no server: the test plays the
// server through `sockets` (each socket the page opens, in order).
async function openWithPlayedSocket(browser, user) {
  const context = await browser.newContext();
  await context.addInitScript(([k, v]) => localStorage.setItem(k, v), [USER_KEY, String(user.id)]);
  const page = await context.newPage();
  const sockets = [];
  await page.routeWebSocket(/\/ws\/user\//, (ws) => sockets.push(ws));
  return { context, page, sockets };
}

async function closeAll(pages) {
  for (const p of pages) await p.context().close().catch(() => {});
}

describe('chat client on the local stack', { skip: skip || false }, () => {
  let stack;
  let browser;
  let users;
  let alice;
  let bob;
  let workspace;
  let general;
  let random;

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    users = await stack.rpc('user.list');
    alice = users.find((u) => u.alias === 'alice');
    bob = users.find((u) => u.alias === 'bob');
    [workspace] = await stack.rpc('workspace.list');
    const channels = await stack.rpc('channel.list', { workspace_id: workspace.id });
    general = channels.find((c) => c.name === 'general');
    random = await stack.rpc('channel.create', {
      workspace_id: workspace.id, name: 'random', description: 'Off topic', kind: 'channel',
      created_by: alice.id, members: users.map((u) => u.id),
    });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  describe('signing in', () => {
    it('shows the picker with several users and no stored choice, then signs the picked user in', async () => {
      const page = await openChat(browser, stack.base, null);
      try {
        await page.waitForSelector('#user-picker-list [data-user-id]');
        assert.equal(await page.$eval('#user-picker', (el) => getComputedStyle(el).display !== 'none'), true);
        const names = await page.$$eval('#user-picker-list .user-picker-item', (rows) => rows.map((r) => r.textContent));
        assert.equal(names.length, users.length);
        await page.click(`#user-picker-list [data-user-id="${bob.id}"]`);
        await waitForFeed(page);
        assert.equal(await page.$eval('#user-picker', (el) => el.style.display), 'none');
        assert.match(await page.textContent('#sidebar-user'), /Bob Brennan/);
        assert.match(await page.textContent('#sidebar-user'), /Online/);
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), USER_KEY), String(bob.id));
        await waitFor(async () => /Signed in as Bob Brennan/.test(await page.textContent('body')), { message: 'the sign-in toast' });
        // The stored choice signs in again after a reload, without the picker.
        await page.reload();
        await waitForFeed(page);
        assert.equal(await page.$eval('#user-picker', (el) => el.style.display), 'none');
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('shows the picker when the stored user no longer exists', async () => {
      const page = await openChat(browser, stack.base, null, { storage: { [USER_KEY]: '999999' } });
      try {
        await page.waitForSelector('#user-picker-list [data-user-id]');
        assert.equal(await page.$eval('#user-picker', (el) => el.style.display), 'flex');
      } finally {
        await closeAll([page]);
      }
    });

    it('shows "Cannot connect" while the backend is down and recovers on Retry', async () => {
      await stack.stopBackend();
      const page = await openChat(browser, stack.base, alice, { wait: false });
      try {
        await waitFor(async () => /Cannot connect/.test(await page.textContent('#main-panel')), { message: 'Cannot connect' });
        assert.match(await page.textContent('#main-panel'), /Make sure olve_assistance_server is running\./);
        await stack.startBackend();
        await page.click('#main-panel button:has-text("Retry")');
        await waitForFeed(page);
        assert.deepEqual(page.errors, []);
      } finally {
        if (!stack.backend) await stack.startBackend();
        await closeAll([page]);
      }
    });
  });

  describe('sidebar, unread counts and routes', () => {
    it('lists the channels, counts unread messages of other channels live, and caps the badge at 99+', async () => {
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      try {
        const rows = await page.$$eval('#channels-list .channel-item', (els) => els.map((e) => [e.dataset.channelId, e.textContent.trim(), e.className]));
        assert.deepEqual(rows.map((r) => r[1]).sort(), ['general', 'random']);
        assert.match(rows.find((r) => Number(r[0]) === general.id)[2], /\bactive\b/);
        assert.match(await page.textContent('#dm-list'), /No direct messages yet\. Click/);

        await stack.rpc('message.send', { channel_id: random.id, user_id: bob.id, content: 'over here' });
        const badge = `#channels-list [data-channel-id="${random.id}"] .unread-badge`;
        await waitFor(async () => (await page.$(badge)) && (await page.textContent(badge)) === '1', { message: 'unread badge 1' });
        assert.match(await page.getAttribute(`#channels-list [data-channel-id="${random.id}"]`, 'class'), /has-unread/);

        // The own messages of another channel do not count.
        await stack.rpc('message.send', { channel_id: random.id, user_id: alice.id, content: 'mine' });
        await stack.rpc('message.send', { channel_id: random.id, user_id: bob.id, content: 'again' });
        await waitFor(async () => (await page.textContent(badge)) === '2', { message: 'unread badge 2' });

        for (let i = 0; i < 100; i += 1) {
          await stack.rpc('message.send', { channel_id: random.id, user_id: bob.id, content: `bulk ${i}` });
        }
        await waitFor(async () => (await page.textContent(badge)) === '99+', { message: 'unread badge 99+' });

        // Opening the channel reads it: the badge goes and the route follows.
        await page.click(`#channels-list [data-channel-id="${random.id}"]`);
        await waitFor(async () => !(await page.$(badge)), { message: 'badge gone' });
        assert.equal(await page.evaluate(() => location.hash), `#/${workspace.id}/${random.id}`);
        assert.match(await page.textContent('#ch-header-name'), /random/);
        assert.equal(await page.textContent('#ch-header-desc'), 'Off topic');
        assert.equal(await page.getAttribute('#msg-input', 'placeholder'), 'Message #random');
        const counts = await stack.rpc('read.unread_counts', { workspace_id: workspace.id, user_id: alice.id });
        await waitFor(async () => {
          const c = await stack.rpc('read.unread_counts', { workspace_id: workspace.id, user_id: alice.id });
          return !c[String(random.id)];
        }, { message: 'read.mark to reach the backend' });
        assert.ok(counts);

        // Back returns to #general.
        await page.goBack();
        await waitFor(async () => /general/.test(await page.textContent('#ch-header-name')), { message: 'back to #general' });
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('follows a deep link, and falls back to the first workspace for an unknown one', async () => {
      const page = await openChat(browser, stack.base, bob, { hash: `#/${workspace.id}/${random.id}` });
      const other = await openChat(browser, stack.base, bob, { hash: '#/424242/1' });
      try {
        assert.match(await page.textContent('#ch-header-name'), /random/);
        assert.equal(await page.textContent('#ws-name'), workspace.name);
        assert.equal(await other.textContent('#ws-name'), workspace.name);
      } finally {
        await closeAll([page, other]);
      }
    });

    it('keeps a channel the reader picks while the start-up is still loading the rest', async () => {
      const context = await browser.newContext();
      await context.addInitScript(([k, v]) => localStorage.setItem(k, v), [USER_KEY, String(bob.id)]);
      // The canvas list, loaded after the routed channel is shown, comes late.
      let releaseCanvases;
      const canvasesHeld = new Promise((resolve) => { releaseCanvases = resolve; });
      await context.route('**/rpc', async (route) => {
        if ((route.request().postData() || '').includes('"canvas.list"')) await canvasesHeld;
        await route.continue();
      });
      const page = await context.newPage();
      try {
        await page.goto(`${stack.base}/#/${workspace.id}/${random.id}`);
        await waitForFeed(page);
        await page.click(`#channels-list [data-channel-id="${general.id}"]`);
        await waitFor(async () => /general/.test(await page.textContent('#ch-header-name')), { message: '#general' });
        releaseCanvases();
        await sleep(500);
        assert.match(await page.textContent('#ch-header-name'), /general/);
        assert.equal(await page.evaluate(() => window.state.currentChannel.id), general.id);
      } finally {
        releaseCanvases();
        await context.close();
      }
    });

    it('filters channels and collapses sections', async () => {
      const page = await openChat(browser, stack.base, alice);
      try {
        await page.fill('#channel-search', 'RAN');
        const visible = await page.$$eval('#channels-list .channel-item', (els) => els.filter((e) => e.style.display !== 'none').map((e) => e.textContent.trim()));
        assert.deepEqual(visible, ['random']);
        await page.click('#channels-list-caret');
        assert.equal(await page.$eval('#channels-list', (el) => el.style.display), 'none');
        assert.match(await page.getAttribute('#channels-list-caret', 'class'), /collapsed/);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('feed and composer', () => {
    let feedChannel;
    before(async () => {
      feedChannel = await stack.rpc('channel.create', {
        workspace_id: workspace.id, name: 'feed-rules', kind: 'channel', created_by: alice.id, members: [alice.id, bob.id],
      });
    });

    it('shows the empty placeholder, then groups, truncates and expands messages', async () => {
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${feedChannel.id}` });
      try {
        assert.match(await page.textContent('#messages-container'), /This is the beginning of #feed-rules/);
        assert.match(await page.textContent('#messages-container'), /Send a message to start the conversation\./);

        await page.fill('#msg-input', 'first one');
        await page.press('#msg-input', 'Enter');
        await waitFor(async () => (await rowIds(page)).length === 1, { message: 'the first row' });
        assert.doesNotMatch(await page.textContent('#messages-container'), /This is the beginning/);
        assert.equal(await page.inputValue('#msg-input'), '');

        const long = Array.from({ length: 12 }, (_, i) => `line ${i}`).join('\n');
        await stack.rpc('message.send', { channel_id: feedChannel.id, user_id: alice.id, content: 'second, same author' });
        await stack.rpc('message.send', { channel_id: feedChannel.id, user_id: bob.id, content: long });
        await waitFor(async () => (await rowIds(page)).length === 3, { message: 'three rows' });
        const classes = await page.$$eval('#messages-container .message', (rows) => rows.map((r) => r.className));
        assert.deepEqual(classes, ['message', 'message msg-continued', 'message']);
        assert.equal(await page.$$eval('#messages-container .msg-date-divider', (d) => d.map((x) => x.textContent).join()), 'Today');

        const lastText = '#messages-container .message:last-child .msg-text';
        assert.match(await page.getAttribute(lastText, 'class'), /msg-text-truncated/);
        await page.click('#messages-container .message:last-child .msg-show-more');
        assert.doesNotMatch(await page.getAttribute(lastText, 'class'), /msg-text-truncated/);
        assert.equal(await page.textContent('#messages-container .message:last-child .msg-show-more'), 'Show less');

        // A full reload draws the same rows.
        await page.reload();
        await waitForFeed(page);
        const again = await page.$$eval('#messages-container .message', (rows) => rows.map((r) => r.className));
        assert.deepEqual(again, classes);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('shows a sent message once, and live in another user\'s browser', async () => {
      const mine = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      const theirs = await openChat(browser, stack.base, bob, { hash: `#/${workspace.id}/${general.id}` });
      try {
        const text = `hello from alice ${Date.now()}`;
        await mine.fill('#msg-input', text);
        await mine.click('#send-btn');
        await waitFor(async () => (await theirs.textContent('#messages-container')).includes(text), { message: 'the message in bob\'s page' });
        await sleep(500); // the socket's copy has arrived by now
        for (const page of [mine, theirs]) {
          const count = await page.$$eval('#messages-container .msg-text', (els, t) => els.filter((e) => e.textContent.includes(t)).length, text);
          assert.equal(count, 1);
          const ids = await rowIds(page);
          assert.equal(new Set(ids).size, ids.length, 'no duplicate rows');
        }
        assert.equal(await mine.$eval('#send-btn', (b) => b.disabled), true);
        assert.deepEqual([...mine.errors, ...theirs.errors], []);
      } finally {
        await closeAll([mine, theirs]);
      }
    });

    it('shows who is typing and clears the line when they stop', async () => {
      const mine = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      const theirs = await openChat(browser, stack.base, bob, { hash: `#/${workspace.id}/${general.id}` });
      try {
        const frames = await watchSentFrames(theirs);
        await theirs.type('#msg-input', 'typing away', { delay: 30 });
        await waitFor(async () => (await mine.textContent('#typing-indicator')) === 'Bob Brennan is typing...', { message: 'the typing line' });
        await waitFor(async () => (await mine.textContent('#typing-indicator')) === '', { timeout: 8000, message: 'the typing line to clear' });
        const typing = frames.map((f) => JSON.parse(f)).filter((f) => f.type.startsWith('typing.'));
        assert.deepEqual(typing.map((f) => f.type), ['typing.start', 'typing.stop']);
        assert.deepEqual(Object.keys(typing[0]), ['type', 'channel_id', 'user_id', 'user_name']);
        assert.deepEqual(typing[0], { type: 'typing.start', channel_id: general.id, user_id: bob.id, user_name: 'Bob Brennan' });
        // The typed text is a draft of #general, kept across a reload.
        await theirs.reload();
        await waitForFeed(theirs);
        assert.equal(await theirs.inputValue('#msg-input'), 'typing away');
        assert.equal(await theirs.$eval('#send-btn', (b) => b.disabled), false);
      } finally {
        await closeAll([mine, theirs]);
      }
    });

    it('sends no typing start after the stop of a send, even for a key just before Enter', async () => {
      const page = await openChat(browser, stack.base, bob, { hash: `#/${workspace.id}/${general.id}` });
      try {
        const frames = await watchSentFrames(page);
        // The key's deferred typing signal runs after Enter has sent the text.
        await page.evaluate(() => {
          const el = document.getElementById('msg-input');
          el.value = 'quick note';
          el.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', bubbles: true }));
          el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        });
        await waitFor(async () => (await page.textContent('#messages-container')).includes('quick note'), { message: 'sent' });
        await new Promise((resolve) => setTimeout(resolve, 300));
        const typing = frames.map((f) => JSON.parse(f)).filter((f) => f.type.startsWith('typing.')).map((f) => f.type);
        assert.deepEqual(typing, ['typing.stop']);
      } finally {
        await closeAll([page]);
      }
    });

    it('keeps drafts per channel and drops one when it is sent', async () => {
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      try {
        await page.fill('#msg-input', 'draft for general');
        await page.click(`#channels-list [data-channel-id="${random.id}"]`);
        await waitFor(async () => /random/.test(await page.textContent('#ch-header-name')), { message: '#random' });
        assert.equal(await page.inputValue('#msg-input'), '');
        await page.fill('#msg-input', 'draft for random');
        await page.reload();
        await waitForFeed(page);
        assert.equal(await page.inputValue('#msg-input'), 'draft for random');
        await page.press('#msg-input', 'Enter');
        await waitFor(async () => (await page.textContent('#messages-container')).includes('draft for random'), { message: 'sent' });
        await page.click(`#channels-list [data-channel-id="${general.id}"]`);
        await waitFor(async () => (await page.inputValue('#msg-input')) === 'draft for general', { message: 'general draft back' });
        await page.click(`#channels-list [data-channel-id="${random.id}"]`);
        await waitFor(async () => /random/.test(await page.textContent('#ch-header-name')), { message: '#random again' });
        assert.equal(await page.inputValue('#msg-input'), '');
      } finally {
        await closeAll([page]);
      }
    });

    it('says a slow channel is loading instead of showing the channel left', async () => {
      await stack.rpc('message.send', { channel_id: random.id, user_id: bob.id, content: 'slow to come' });
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      try {
        await page.route('**/rpc', async (route) => {
          const body = route.request().postDataJSON();
          if (body?.method === 'message.list' && body.params?.channel_id === random.id && !body.params.since_id) await held;
          await route.continue();
        });
        await page.click(`#channels-list [data-channel-id="${random.id}"]`);
        await waitFor(async () => (await page.textContent('#messages-container')).includes('Loading messages...'), { message: 'the loading line' });
        assert.equal(await page.$$eval('#messages-container .message[data-msg-id]', (rows) => rows.length), 0, 'no row of the channel left');
        assert.equal(await page.getAttribute('#messages-container', 'aria-busy'), 'true');
        release();
        await waitFor(async () => (await page.textContent('#messages-container')).includes('slow to come'), { message: 'the channel drawn' });
        assert.equal(await page.getAttribute('#messages-container', 'aria-busy'), null);
        assert.deepEqual(page.errors, []);
      } finally {
        release();
        await closeAll([page]);
      }
    });

    it('keeps an edit not saved yet over a channel switch and a change made elsewhere', async () => {
      const mine = await stack.rpc('message.send', { channel_id: general.id, user_id: alice.id, content: 'to be edited' });
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      const area = `#messages-container .message[data-msg-id="${mine.id}"] .msg-edit-box textarea`;
      const switchTo = async (channel) => {
        await page.click(`#channels-list [data-channel-id="${channel.id}"]`);
        await waitFor(async () => (await page.textContent('#ch-header-name')).includes(channel.name), { message: `#${channel.name}` });
      };
      try {
        await waitFor(async () => (await rowIds(page)).includes(mine.id), { message: 'the message' });
        await page.evaluate((id) => window.editMessage(id), mine.id);
        await page.waitForSelector(area);
        await page.keyboard.press('End');
        await page.keyboard.type(' and more');
        await switchTo(random);
        await switchTo(general);
        await page.waitForSelector(area);
        assert.equal(await page.inputValue(area), 'to be edited and more');
        // Changed in another tab meanwhile: the box, its text and the keyboard stay.
        await page.focus(area);
        await stack.rpc('message.update', { id: mine.id, content: 'changed elsewhere' });
        await waitFor(() => page.evaluate((id) => window.state.messages.find((m) => m.id === id)?.content === 'changed elsewhere', mine.id),
          { message: 'the change arrived' });
        assert.equal(await page.inputValue(area), 'to be edited and more');
        await page.keyboard.type('!');
        assert.equal(await page.inputValue(area), 'to be edited and more!');
        // Cancelled: gone for good.
        await page.keyboard.press('Escape');
        await waitFor(async () => !(await page.$(area)), { message: 'the box closed' });
        await switchTo(random);
        await switchTo(general);
        await waitFor(async () => (await page.textContent(`#messages-container .message[data-msg-id="${mine.id}"] .msg-text`)).includes('changed elsewhere'),
          { message: 'the row as stored' });
        assert.equal(await page.$(area), null);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('keeps thread drafts per thread, across a reload, and drops one when it is sent', async () => {
      const first = await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: 'first parent' });
      const second = await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: 'second parent' });
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      const open = async (id) => {
        await waitFor(() => page.evaluate((parent) => window.state.messages.some((m) => m.id === parent), id), { message: 'the parent in the feed' });
        await page.evaluate((parent) => window.openThread(parent), id);
        await waitFor(() => page.evaluate((parent) => window.state.threadParent?.id === parent, id), { message: `thread ${id} open` });
      };
      try {
        await open(first.id);
        await page.fill('#thread-input', 'reply for the first');
        await page.evaluate(() => window.closeThread());
        await open(second.id);
        assert.equal(await page.inputValue('#thread-input'), '', 'the other thread does not offer it');
        await page.fill('#thread-input', 'reply for the second');
        await open(first.id);
        assert.equal(await page.inputValue('#thread-input'), 'reply for the first');
        // The route holds the open thread: a reload opens it with its text.
        await page.reload();
        await waitFor(async () => (await page.inputValue('#thread-input')) === 'reply for the first', { message: 'the draft after a reload' });
        await page.press('#thread-input', 'Enter');
        await waitFor(async () => (await page.textContent('#thread-messages')).includes('reply for the first'), { message: 'sent' });
        await open(second.id);
        assert.equal(await page.inputValue('#thread-input'), 'reply for the second');
        await open(first.id);
        assert.equal(await page.inputValue('#thread-input'), '', 'a sent reply leaves no draft');
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    // (A send that gets no answer or a 5xx stays in the feed as a pending
    // row instead: tests/browser/outbox.test.mjs.)
    it('keeps the text of a send the backend refuses and sends it once on retry', async () => {
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      try {
        let fail = true;
        await page.route('**/rpc', async (route) => {
          const body = route.request().postDataJSON();
          if (fail && body && body.method === 'message.send') {
            await route.fulfill({
              status: 200,
              contentType: 'application/json',
              body: JSON.stringify({ jsonrpc: '2.0', id: 1, error: { code: -32000, message: 'refused: test' } }),
            });
            return;
          }
          await route.continue();
        });
        const text = `important words ${Date.now()}`;
        await page.fill('#msg-input', text);
        await page.click('#send-btn');
        await waitFor(async () => /Failed to send message/.test(await page.textContent('body')), { message: 'the failure toast' });
        assert.equal(await page.inputValue('#msg-input'), text);
        assert.equal(await page.$eval('#send-btn', (b) => b.disabled), false);
        fail = false;
        await page.click('#send-btn');
        await waitFor(async () => (await page.textContent('#messages-container')).includes(text), { message: 'the retried message' });
        await sleep(300);
        const stored = (await stack.rpc('message.list', { channel_id: general.id, limit: 20 })).filter((m) => m.content === text);
        assert.equal(stored.length, 1);
        assert.equal(await page.inputValue('#msg-input'), '');
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('real-time connection', () => {
    // A new channel of alice and bob, for a test that needs one of its own.
    const roomOfAliceAndBob = (name) => stack.rpc('channel.create', {
      workspace_id: workspace.id, name, kind: 'channel', created_by: alice.id, members: [alice.id, bob.id],
    });

    it('reconnects with resume_from and catches up on messages posted while it was down', async () => {
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${general.id}` });
      try {
        const urls = [];
        page.on('websocket', (ws) => urls.push(ws.url()));
        const catchUps = [];
        page.on('request', (req) => {
          const body = req.postData();
          if (body && body.includes('"since_id"')) catchUps.push(JSON.parse(body).params);
        });
        // Make sure some numbered event has arrived.
        await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: 'numbered' });
        await waitFor(() => page.evaluate(() => window.state.lastSeq > 0), { message: 'a numbered frame' });
        // Read the number and drop the socket in one turn: nothing numbered can come in between.
        const lastSeq = await page.evaluate(() => {
          const seq = window.state.lastSeq;
          window.state.ws.close();
          return seq;
        });
        const missed = [];
        for (let i = 0; i < 3; i += 1) {
          missed.push((await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: `missed ${i}` })).id);
        }
        await waitFor(async () => {
          const ids = await rowIds(page);
          return missed.every((id) => ids.includes(id));
        }, { timeout: 8000, message: 'the missed messages' });
        assert.equal(urls[0], `${stack.base.replace('http', 'ws')}/ws/user/${alice.id}?resume_from=${lastSeq}`);
        // The replay from the held session may show them before the catch-up goes out.
        await waitFor(() => catchUps.some((p) => p.channel_id === general.id && p.limit === 100),
          { message: `the catch-up call (seen: ${JSON.stringify(catchUps)})` });
        const ids = await rowIds(page);
        assert.equal(new Set(ids).size, ids.length, 'no duplicate rows');
      } finally {
        await closeAll([page]);
      }
    });

    it('speaks the socket protocol: first address, duplicates, resume failure, close codes', async () => {
      const { context, page, sockets } = await openWithPlayedSocket(browser, alice);
      try {
        await page.goto(`${stack.base}/#/${workspace.id}/${general.id}`);
        await waitForFeed(page);
        await waitFor(() => sockets.length === 1, { message: 'the first socket' });
        assert.equal(sockets[0].url(), `${stack.base.replace('http', 'ws')}/ws/user/${alice.id}`);

        const received = [];
        sockets[0].onMessage((m) => received.push(JSON.parse(m)));
        sockets[0].send(JSON.stringify({ type: 'ping' }));
        await waitFor(() => received.some((f) => f.type === 'pong'), { message: 'the pong' });
        assert.deepEqual(received.find((f) => f.type === 'pong'), { type: 'pong' });

        // Another channel's message counts once, even when delivered twice.
        const other = {
          seq: 5, type: 'message.created',
          message: { id: 900001, channel_id: random.id, user_id: bob.id, content: 'x', created_at: new Date().toISOString() },
        };
        const before = await page.evaluate((id) => window.state.unreadCounts[id] || 0, random.id);
        sockets[0].send(JSON.stringify(other));
        sockets[0].send(JSON.stringify(other));
        sockets[0].send('{not json');
        sockets[0].send(JSON.stringify({ seq: 6, type: 'presence.viewing_channel' }));
        await waitFor(() => page.evaluate(() => window.state.lastSeq === 6), { message: 'lastSeq 6' });
        assert.equal(await page.evaluate((id) => window.state.unreadCounts[id], random.id), before + 1);

        // Skipped numbers (the server dropped events for a slow browser): caught up through RPC.
        const catchUps = [];
        page.on('request', (req) => {
          const body = req.postData() || '';
          if (body.includes('"message.list"') && body.includes('"since_id"')) catchUps.push(body);
        });
        sockets[0].send(JSON.stringify({ seq: 7, type: 'presence.viewing_channel' }));
        await sleep(400);
        assert.equal(catchUps.length, 0, 'no catch-up without a gap');
        sockets[0].send(JSON.stringify({ seq: 10, type: 'presence.viewing_channel' }));
        await waitFor(() => catchUps.length > 0, { message: 'a catch-up after the gap' });
        await waitFor(() => page.evaluate(() => window.state.lastSeq === 10), { message: 'lastSeq 10' });

        // A drop: the next address resumes from 10.
        sockets[0].close({ code: 1006 });
        await waitFor(() => sockets.length === 2, { timeout: 5000, message: 'the second socket' });
        assert.match(sockets[1].url(), /\?resume_from=10$/);
        sockets[1].send(JSON.stringify({ type: 'resume.failed', reason: 'no_buffer' }));
        await waitFor(() => page.evaluate(() => window.state.lastSeq === 0), { message: 'lastSeq reset' });
        sockets[1].close({ code: 1000 });
        await waitFor(() => sockets.length === 3, { timeout: 5000, message: 'the third socket' });
        assert.doesNotMatch(sockets[2].url(), /resume_from/);

        // An application close code stops reconnecting, with a toast.
        sockets[2].close({ code: 4001, reason: 'session revoked' });
        await waitFor(async () => /Connection closed: session revoked/.test(await page.textContent('body')), { message: 'the close toast' });
        await sleep(2500);
        assert.equal(sockets.length, 3);
        // Coming back to the page does not override the server's refusal.
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        await sleep(300);
        assert.equal(sockets.length, 3);
      } finally {
        await context.close();
      }
    });

    it('an empty channel catches up on a message it missed', async () => {
      const empty = await roomOfAliceAndBob('empty-catch-up');
      // The message below comes as no event.
      const { context, page, sockets } = await openWithPlayedSocket(browser, alice);
      try {
        await page.goto(`${stack.base}/#/${workspace.id}/${empty.id}`);
        await waitForFeed(page);
        await waitFor(() => sockets.length === 1, { message: 'the socket' });
        const sent = await stack.rpc('message.send', { channel_id: empty.id, user_id: bob.id, content: 'while away' });
        sockets[0].send(JSON.stringify({ seq: 1, type: 'presence.viewing_channel' }));
        sockets[0].send(JSON.stringify({ seq: 4, type: 'presence.viewing_channel' }));
        await waitFor(async () => (await rowIds(page)).includes(sent.id), { message: 'the missed message after the gap' });
      } finally {
        await context.close();
      }
    });

    it('catches up on what came before a live message of the new socket, in order', async () => {
      const room = await roomOfAliceAndBob('catch-up-order');
      const first = await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: 'before the drop' });
      const { context, page, sockets } = await openWithPlayedSocket(browser, alice);
      try {
        await page.goto(`${stack.base}/#/${workspace.id}/${room.id}`);
        await waitFor(async () => (await rowIds(page)).includes(first.id), { message: 'the first message' });
        await waitFor(() => sockets.length === 1, { message: 'the socket' });
        sockets[0].close({ code: 1006 });
        const missed = await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: 'while away' });
        const live = await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: 'live on the new socket' });
        // The new socket's first frame is the newer message, before any catch-up answer.
        await waitFor(() => sockets.length === 2, { timeout: 5000, message: 'the second socket' });
        sockets[1].send(JSON.stringify({ seq: 1, type: 'message.created', message: live }));
        await waitFor(async () => (await rowIds(page)).includes(missed.id), { message: 'the message posted while away' });
        assert.deepEqual(await rowIds(page), [first.id, missed.id, live.id]);
      } finally {
        await context.close();
      }
    });

    it('catches up on the open thread after the socket was away', async () => {
      const room = await roomOfAliceAndBob('thread-catch-up');
      const parent = await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: 'a parent' });
      await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: 'first reply', thread_id: parent.id });
      const { context, page, sockets } = await openWithPlayedSocket(browser, alice);
      const replies = () => page.$$eval('#thread-messages .message[data-msg-id]', (rows) => rows.map((r) => r.textContent));
      try {
        await page.goto(`${stack.base}/#/${workspace.id}/${room.id}`);
        await waitFor(async () => (await rowIds(page)).includes(parent.id), { message: 'the parent' });
        await page.evaluate((id) => window.openThread(id), parent.id);
        await waitFor(async () => (await replies()).some((t) => t.includes('first reply')), { message: 'the first reply' });
        await waitFor(() => sockets.length === 1, { message: 'the socket' });
        sockets[0].close({ code: 1006 });
        await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: 'reply while away', thread_id: parent.id });
        await waitFor(() => sockets.length === 2, { timeout: 5000, message: 'the second socket' });
        await waitFor(async () => (await replies()).some((t) => t.includes('reply while away')), { message: 'the missed reply' });
        assert.match(await page.textContent(`#messages-container .message[data-msg-id="${parent.id}"] .thread-reply-count`), /^2 replies$/);
      } finally {
        await context.close();
      }
    });

    it('reopens a dropped socket at once when the network comes back', async () => {
      const { context, page, sockets } = await openWithPlayedSocket(browser, alice);
      try {
        await page.goto(`${stack.base}/`);
        await waitForFeed(page);
        await waitFor(() => sockets.length === 1, { message: 'the first socket' });
        // Let the back-off grow: three quick failures wait 1, 2 and then 4 s.
        for (let n = 1; n <= 3; n += 1) {
          sockets[n - 1].close({ code: 1006 });
          await waitFor(() => sockets.length === n + 1, { timeout: 6000, message: `socket ${n + 1}` });
        }
        sockets[3].close({ code: 1006 });
        await sleep(200);
        const started = Date.now();
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        // The back-off would wait 8 s here; a loaded machine may take a few.
        await waitFor(() => sockets.length === 5, { timeout: 6000, message: 'the socket reopened at once' });
        assert.ok(Date.now() - started < 6000);
      } finally {
        await context.close();
      }
    });
  });

  describe('first run and empty stores', () => {
    let empty;
    before(async () => {
      empty = await startLocalStack({ seed: false });
    });
    after(async () => {
      await empty?.close();
    });

    it('shows "No users yet" for an empty store', async () => {
      const page = await openChat(browser, empty.base, null);
      try {
        await waitFor(async () => /No users yet/.test(await page.textContent('#main-panel')), { message: 'No users yet' });
        assert.match(await page.textContent('#main-panel'), /The database is empty\. For a quick dev setup, restart the server with the seed fixture flag:/);
        assert.ok(await page.$('#main-panel button:has-text("Retry")'));
      } finally {
        await closeAll([page]);
      }
    });

    it('sets up a workspace for a proxy identity, with validation and no "Switch user"', async () => {
      const zed = await empty.rpc('user.create', { name: 'Zed <b>Zero</b>', alias: 'zed', email: 'zed@example.com' });
      const page = await openChat(browser, empty.base, null, { headers: { 'X-Olve-User': 'zed' } });
      try {
        await page.waitForSelector('#first-run-ws-name');
        assert.equal(await page.inputValue('#first-run-ws-name'), "Zed <b>Zero</b>'s Workspace");
        assert.equal(await page.inputValue('#first-run-ch-name'), 'general');
        assert.match(await page.textContent('.first-run-dialog h2'), /^Welcome, Zed <b>Zero<\/b>$/);
        assert.equal(await page.$('.first-run-dialog b'), null);
        assert.equal(await page.$('.first-run-switch'), null);
        assert.equal(await page.$eval('#first-run-submit', (b) => b.disabled), false);

        const slug = 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.';
        for (const bad of ['General', '-general']) {
          await page.fill('#first-run-ch-name', bad);
          assert.equal(await page.$eval('#first-run-submit', (b) => b.disabled), true, bad);
          assert.match(await page.textContent('.first-run-dialog'), new RegExp(slug.replace(/[.*+?^${}()|[\]\\"]/g, '\\$&')));
        }
        await page.fill('#first-run-ch-name', 'team-room');
        await page.fill('#first-run-ws-name', 'Zero Corp');
        await page.press('#first-run-ch-name', 'Enter');
        await waitForFeed(page);
        assert.equal(await page.$('.first-run-overlay'), null);
        assert.equal(await page.textContent('#ws-name'), 'Zero Corp');
        assert.match(await page.textContent('#channels-list'), /team-room/);
        await waitFor(async () => /Welcome to Zero Corp/.test(await page.textContent('body')), { message: 'the welcome toast' });
        assert.ok(zed.id);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('hostile text', () => {
    it('runs no script from names, descriptions or messages and shows their text', async () => {
      const evil = await stack.rpc('user.create', {
        name: '<img src=x onerror="window.__pwned=1">Mallory', alias: 'mallory', email: 'm@example.com',
      });
      const channel = await stack.rpc('channel.create', {
        workspace_id: workspace.id, name: 'hostile', description: '<script>window.__pwned=2</script>desc',
        kind: 'channel', created_by: alice.id, members: [alice.id, evil.id],
      });
      const corpus = [
        '<script>window.__pwned=3</script>raw script',
        '<img src=x onerror="window.__pwned=4">',
        '[click me](javascript:window.__pwned=5)',
        '<a href="#" onclick="window.__pwned=6">link</a>',
        '**bold** <b>raw bold</b>',
        '```mermaid\ngraph TD\nA["<img src=x onerror=window.__pwned=7>"] --> B\n```',
        '```js\n</code><img src=x onerror="window.__pwned=8">\n```',
        'mail me at a@b.example and ping @alice, see [canvas:12]',
        '<svg><script>window.__pwned=9</script></svg>',
        // Texts are rendered together, each in a wrapper: none may leave its own.
        '</div></div><div data-render-part="0">moved</div>',
      ];
      for (const content of corpus) {
        await stack.rpc('message.send', { channel_id: channel.id, user_id: evil.id, content });
      }
      const context = await browser.newContext();
      await context.addInitScript(([k, v]) => {
        localStorage.setItem(k, v);
        window.__alerts = 0;
        window.alert = () => { window.__alerts += 1; };
      }, [USER_KEY, String(alice.id)]);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(err.message));
      try {
        await page.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
        await waitForFeed(page);
        await waitFor(() => page.evaluate(() => !document.querySelector('#messages-container .mermaid-container')?.textContent.includes('Rendering diagram')), { message: 'the diagram' });
        await sleep(500);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.evaluate(() => window.__alerts), 0);
        const feed = await page.textContent('#messages-container');
        assert.match(feed, /<script>window\.__pwned=3<\/script>raw script/);
        assert.match(feed, /<b>raw bold<\/b>/);
        const texts = await page.$$eval('#messages-container .message[data-msg-id] .msg-text', (els) => els.map((e) => e.textContent.trim()));
        assert.equal(texts.length, corpus.length);
        assert.equal(texts[texts.length - 1], '</div></div><div data-render-part="0">moved</div>');
        assert.match(feed, /<img src=x onerror="window\.__pwned=1">Mallory/);
        assert.equal(await page.textContent('#ch-header-desc'), '<script>window.__pwned=2</script>desc');
        assert.equal(await page.$('#messages-container a[href^="javascript"]'), null);
        assert.equal(await page.$('#messages-container [onclick], #messages-container [onerror]'), null);
        assert.equal(await page.textContent('#messages-container strong'), 'bold');
        const mentions = await page.$$eval('#messages-container .mention', (els) => els.map((e) => e.textContent));
        assert.ok(mentions.includes('@alice'), JSON.stringify(mentions));
        assert.equal(await page.textContent('#messages-container .canvas-card .canvas-card-title'), 'Canvas #12');
        assert.equal(await page.getAttribute('#messages-container .canvas-card', 'href'), '/canvas/12');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    it('renders a diagram whose source contains an arrow, and shows invalid source as code', async () => {
      const channel = await stack.rpc('channel.create', {
        workspace_id: workspace.id, name: 'diagrams', kind: 'channel', created_by: alice.id, members: [alice.id],
      });
      await stack.rpc('message.send', { channel_id: channel.id, user_id: alice.id, content: '```mermaid\ngraph TD\nA[Start] --> B[End]\n```' });
      await stack.rpc('message.send', { channel_id: channel.id, user_id: alice.id, content: '```mermaid\nthis is not a diagram -->\n```' });
      const page = await openChat(browser, stack.base, alice, { hash: `#/${workspace.id}/${channel.id}` });
      try {
        await waitFor(() => page.evaluate(() => [...document.querySelectorAll('#messages-container .mermaid-container')]
          .every((c) => !c.textContent.includes('Rendering diagram'))), { message: 'both diagrams settled' });
        const [good, bad] = await page.$$eval('#messages-container .mermaid-container', (cs) => cs.map((c) => ({
          svg: !!c.querySelector('svg'), code: c.querySelector('pre code')?.textContent || null,
        })));
        assert.deepEqual(good, { svg: true, code: null });
        assert.deepEqual(bad, { svg: false, code: 'this is not a diagram -->' });
      } finally {
        await closeAll([page]);
      }
    });
  });
});
