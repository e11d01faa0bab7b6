// UI processes on two "hosts" that share nothing but TCP (README "Running on
// more than one host"): events from the backend through Redis, JSON-RPC
// through nginx stream, the chat client in Chromium. Alice and Bob are on
// different hosts (each through that host's own port: the real route, only
// without the hash); a third tab comes through the front proxy's hashed
// upstream for the move.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchChromium, waitFor } from './local_stack.mjs';
import { multiHostSkipReason, startMultiHostStack } from './multihost_stack.mjs';

const skip = multiHostSkipReason();
if (skip) console.log(`# skipping the multi-host tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';
const row = (id) => `#messages-container .message[data-msg-id="${id}"]`;

describe('two UI hosts through Redis and nginx stream', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let bob;
  let workspace;
  let general;
  let pageA;
  let pageB;
  const contexts = [];

  before(async () => {
    stack = await startMultiHostStack({ hosts: 2 });
    browser = await launchChromium();
    const users = await stack.rpc('user.list');
    alice = users.find((u) => u.alias === 'alice');
    bob = users.find((u) => u.alias === 'bob');
    [workspace] = await stack.rpc('workspace.list');
    const channels = await stack.rpc('channel.list', { workspace_id: workspace.id });
    general = channels.find((c) => c.name === 'general');
  });

  after(async () => {
    for (const c of contexts) await c.close().catch(() => {});
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  const counts = () => Promise.all(stack.hosts.map((h, i) => (h.proc
    ? stack.uiHealth(i).then((x) => x.active_ws_connections) : null)));

  // The chat page of `user` at `base`, every socket's frames recorded.
  async function open(user, base) {
    const context = await browser.newContext();
    contexts.push(context);
    await context.addInitScript(([k, v]) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      localStorage.setItem(k, v);
    }, [USER_KEY, String(user.id)]);
    const page = await context.newPage();
    page.errors = [];
    page.sockets = [];
    page.on('pageerror', (err) => page.errors.push(err.message));
    page.on('websocket', (ws) => {
      const rec = { frames: [] };
      page.sockets.push(rec);
      ws.on('framereceived', (f) => {
        try {
          rec.frames.push(JSON.parse(f.payload));
        } catch {
          rec.frames.push(null);
        }
      });
    });
    await page.goto(`${base}/#/${workspace.id}/${general.id}`);
    await waitFor(() => page.evaluate(() => window.state && window.state.ws && window.state.ws.readyState === 1
      && document.getElementById('messages-container')?.children.length > 0),
    { timeout: 20000, message: 'the chat feed and its socket' });
    return page;
  }

  const post = (user, content) => stack.rpc('message.send', { channel_id: general.id, user_id: user.id, content });
  const rowIds = (page) => page.$$eval('#messages-container .message[data-msg-id]', (rows) => rows.map((r) => Number(r.dataset.msgId)));
  const created = (rec) => rec.frames.filter((f) => f && f.type === 'message.created').map((f) => f.message.id);

  async function showsAll(page, ids, what) {
    await waitFor(async () => {
      const rows = await rowIds(page);
      return ids.every((id) => rows.includes(id));
    }, { timeout: 20000, message: what });
    const rows = await rowIds(page);
    assert.equal(new Set(rows).size, rows.length, 'no duplicate rows');
  }

  it('gives messages, reactions and typing to both users on different hosts', async () => {
    pageA = await open(alice, stack.hosts[0].base);
    pageB = await open(bob, stack.hosts[1].base);
    await waitFor(async () => JSON.stringify(await counts()) === '[1,1]', { message: 'one socket on each host' });

    // Sent from alice's composer: her host relays it over nginx stream, the
    // backend appends the event to Redis, both hosts read it.
    const text = `from host 1 ${Date.now()}`;
    await pageA.fill('#msg-input', text);
    await pageA.click('#send-btn');
    await waitFor(async () => (await pageB.textContent('#messages-container')).includes(text), { message: 'alice\'s message at bob' });
    const [mine] = await pageA.$$eval('#messages-container .message[data-msg-id]', (rows, t) => rows
      .filter((r) => r.textContent.includes(t)).map((r) => Number(r.dataset.msgId)), text);
    assert.ok(mine);

    await pageB.hover(row(mine));
    await pageB.click(`${row(mine)} [data-action="react"]`);
    await pageB.click('#emoji-grid [data-emoji="🔥"]');
    for (const page of [pageA, pageB]) {
      await waitFor(async () => (await page.$$eval(`${row(mine)} .msg-reaction`, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()))).join() === '🔥 1',
        { message: 'bob\'s reaction on both hosts' });
    }

    await pageB.type('#msg-input', 'typing on host 2', { delay: 30 });
    await waitFor(async () => (await pageA.textContent('#typing-indicator')) === 'Bob Brennan is typing...', { message: 'bob typing, seen by alice' });
    await waitFor(async () => (await pageA.textContent('#typing-indicator')) === '', { timeout: 10000, message: 'the typing line to clear' });
    assert.equal(await pageB.inputValue('#msg-input'), 'typing on host 2');
    assert.deepEqual([...pageA.errors, ...pageB.errors], []);
  });

  it('loses no event while Redis restarts: the backend holds them, both hosts read on from their position', async () => {
    assert.ok(pageA && pageB, 'needs the previous case');
    const seqs = (page) => page.sockets[0].frames.filter((f) => f && typeof f.seq === 'number').map((f) => f.seq);
    await stack.stopRedis();
    const during = [];
    for (const n of [1, 2, 3]) during.push((await post(alice, `during the restart ${n}`)).id);
    await stack.startRedis();
    const afterwards = (await post(bob, 'after the restart')).id;
    for (const page of [pageA, pageB]) {
      await showsAll(page, [...during, afterwards], 'the messages posted while Redis was down');
      // Live on the same socket, in order, numbered without a gap.
      assert.equal(page.sockets.length, 1, 'the browser kept its socket');
      assert.deepEqual(created(page.sockets[0]).filter((id) => during.includes(id) || id === afterwards), [...during, afterwards]);
      const s = seqs(page);
      assert.deepEqual(s, Array.from({ length: s.length }, (_, i) => s[0] + i));
    }
  });

  it('moves the users of a stopped host to the other one', async () => {
    // Through the front proxy: carol lands on the host her id hashes to.
    const carol = (await stack.rpc('user.list')).find((u) => u.alias === 'carol');
    const before = await counts();
    const pageC = await open(carol, stack.base);
    let home = -1;
    await waitFor(async () => {
      const now = await counts();
      home = now.findIndex((n, i) => n > before[i]);
      return home >= 0;
    }, { message: 'carol\'s socket on a host' });
    const other = 1 - home;

    await stack.stopUi(home);
    const moved = [(await post(alice, 'posted during the move')).id];
    await waitFor(async () => pageC.sockets.length === 2
      && pageC.evaluate(() => window.state.ws && window.state.ws.readyState === 1), { timeout: 20000, message: 'carol reconnected' });
    assert.ok((await stack.uiHealth(other)).active_ws_connections >= 2, 'carol is on the other host');
    await showsAll(pageC, moved, 'what was posted during the move');
    const live = [(await post(bob, 'live after the move')).id];
    await showsAll(pageC, live, 'the live message after the move');
    assert.deepEqual(created(pageC.sockets[1]).filter((id) => live.includes(id)), live);
    // The host of the user that stayed kept its socket.
    const stayed = home === 0 ? pageB : pageA;
    await showsAll(stayed, [...moved, ...live], 'the messages at the user on the host that stayed');
    assert.equal(stayed.sockets.length, 1);
    await stack.startUi(home);
    assert.deepEqual([...pageC.errors, ...stayed.errors], []);
  });
});
