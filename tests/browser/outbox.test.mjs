// Nothing lost across outages and reloads, in Chromium against the whole
// local stack (whose UI server holds a user's session for 120 s after the
// last socket): the outbox (pending rows, sent once and in order when the
// connection returns, kept across a reload, never duplicated when an answer
// is lost) and the events another user causes while a page is away.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchChromium, sleep, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the outbox tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';
const WS_ROUTE = /\/ws\/user\//;

// A signed-in page in a context of its own. `wsFrames(text)` may drop
// server frames (false) on their way to the page; the socket still runs
// through the real server.
async function openChat(browser, base, user, hash, { wsFrames = null } = {}) {
  const context = await browser.newContext();
  await context.addInitScript((id) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    localStorage.setItem('olve-cordyl-user-id', id);
  }, String(user.id));
  if (wsFrames) {
    await context.routeWebSocket(WS_ROUTE, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((m) => { if (wsFrames(String(m))) ws.send(m); });
      ws.onMessage((m) => server.send(m));
    });
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  page.sends = [];
  page.on('request', (req) => {
    const body = req.postDataJSON?.();
    if (body && body.method === 'message.send') page.sends.push(body.params.content);
  });
  page.received = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    try { page.received.push(JSON.parse(f.payload)); } catch { /* not JSON */ }
  }));
  await page.goto(`${base}/${hash}`);
  await waitForFeed(page);
  return page;
}

async function waitForFeed(page) {
  await waitFor(() => page.evaluate(() => {
    const view = document.getElementById('channel-view');
    const box = document.getElementById('messages-container');
    return view && view.style.display !== 'none' && box && box.children.length > 0;
  }), { timeout: 15000, message: 'the channel view with its feed' });
}

const socketOpen = (page) => page.evaluate(() => !!window.state.ws && window.state.ws.readyState === 1);

// Texts of the real rows and of the pending rows, in feed order.
const feedTexts = (page) => page.$$eval('#messages-container .message[data-msg-id] .msg-text', (els) => els.map((e) => e.textContent.trim()));
const pendingRows = (page) => page.$$eval('#messages-container .msg-pending', (rows) => rows.map((r) => ({
  text: r.querySelector('.msg-text').textContent.trim(),
  status: r.querySelector('.msg-pending-status').textContent.trim(),
})));

async function type(page, text) {
  await page.fill('#msg-input', text);
  await page.press('#msg-input', 'Enter');
}

// A network drop: no new connection gets through, and the open socket goes.
async function dropNetwork(page) {
  await page.context().setOffline(true);
  await page.evaluate(() => window.state.ws && window.state.ws.close());
  await waitFor(async () => !(await socketOpen(page)), { message: 'the socket to close' });
}

const count = (list, text) => list.filter((t) => t === text).length;

describe('outbox and the grace window on the local stack', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let bob;
  let workspace;
  let general;
  let hash;

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    const users = await stack.rpc('user.list');
    alice = users.find((u) => u.alias === 'alice');
    bob = users.find((u) => u.alias === 'bob');
    [workspace] = await stack.rpc('workspace.list');
    general = (await stack.rpc('channel.list', { workspace_id: workspace.id })).find((c) => c.name === 'general');
    hash = `#/${workspace.id}/${general.id}`;
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  const stored = async (text) => (await stack.rpc('message.list', { channel_id: general.id, limit: 200 }))
    .filter((m) => m.content === text);

  it('offline for 10 s while three messages are typed: each arrives once, in order, in the other browser', async () => {
    const mine = await openChat(browser, stack.base, alice, hash);
    const theirs = await openChat(browser, stack.base, bob, hash);
    try {
      const texts = [1, 2, 3].map((i) => `offline ${i} ${Date.now()}`);
      await dropNetwork(mine);
      for (const t of texts) await type(mine, t);
      // Shown at once, pending, in the order typed; the composer is free again.
      assert.deepEqual(await pendingRows(mine), texts.map((text) => ({ text, status: 'Waiting for connection…' })));
      assert.equal(await mine.inputValue('#msg-input'), '');
      await sleep(10000);
      for (const t of texts) assert.equal((await stored(t)).length, 0, 'nothing reached the backend while offline');
      assert.equal((await pendingRows(mine)).length, 3);

      await mine.context().setOffline(false);
      await waitFor(async () => {
        const seen = await feedTexts(theirs);
        return texts.every((t) => seen.includes(t));
      }, { timeout: 20000, message: 'the three messages in the other browser' });
      const seen = await feedTexts(theirs);
      for (const t of texts) assert.equal(count(seen, t), 1, `${t} once in the other browser`);
      assert.deepEqual(seen.filter((t) => texts.includes(t)), texts, 'in the order typed');
      const ids = [];
      for (const t of texts) {
        const copies = await stored(t);
        assert.equal(copies.length, 1, `${t} stored once`);
        ids.push(copies[0].id);
      }
      assert.deepEqual([...ids].sort((a, b) => a - b), ids, 'stored in the order typed');
      // The pending rows became the real rows: no pending row, no copy.
      await waitFor(async () => (await pendingRows(mine)).length === 0, { message: 'no pending rows' });
      const own = await feedTexts(mine);
      for (const t of texts) assert.equal(count(own, t), 1, `${t} once in the sender's feed`);
      for (const t of texts) assert.equal(count(mine.sends, t), 1, `${t} sent once`);
      assert.deepEqual(mine.errors, []);
      assert.deepEqual(theirs.errors, []);
    } finally {
      await mine.context().close();
      await theirs.context().close();
    }
  });

  it('a reload while the connection is down keeps the messages pending and sends them afterwards', async () => {
    const mine = await openChat(browser, stack.base, alice, hash);
    const theirs = await openChat(browser, stack.base, bob, hash);
    try {
      const texts = [1, 2].map((i) => `kept over a reload ${i} ${Date.now()}`);
      await dropNetwork(mine);
      for (const t of texts) await type(mine, t);
      assert.equal((await pendingRows(mine)).length, 2);
      // The page itself loads again, but the socket and sending stay down.
      let down = true;
      await mine.context().route('**/rpc', (route) => {
        const body = route.request().postDataJSON();
        if (down && body && body.method === 'message.send') return route.abort('internetdisconnected');
        return route.continue();
      });
      await mine.context().routeWebSocket(WS_ROUTE, (ws) => {
        if (down) {
          ws.close();
          return;
        }
        ws.connectToServer();
      });
      await mine.context().setOffline(false);
      await mine.reload();
      await waitForFeed(mine);
      await waitFor(async () => (await pendingRows(mine)).length === 2, { message: 'the pending rows after the reload' });
      assert.deepEqual((await pendingRows(mine)).map((r) => r.text), texts);
      for (const t of texts) assert.equal((await stored(t)).length, 0);

      down = false;
      await mine.evaluate(() => window.dispatchEvent(new Event('online')));
      await waitFor(async () => {
        const seen = await feedTexts(theirs);
        return texts.every((t) => seen.includes(t));
      }, { timeout: 40000, message: 'the kept messages in the other browser' });
      const seen = await feedTexts(theirs);
      assert.deepEqual(seen.filter((t) => texts.includes(t)), texts);
      for (const t of texts) assert.equal((await stored(t)).length, 1, `${t} stored once`);
      await waitFor(async () => (await pendingRows(mine)).length === 0, { message: 'no pending rows' });
      assert.deepEqual((await feedTexts(mine)).filter((t) => texts.includes(t)), texts);
      assert.equal(await mine.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('olve-cordyl-outbox-')).length), 0,
        'the outbox is empty in storage');
    } finally {
      await mine.context().close();
      await theirs.context().close();
    }
  });

  it('two tabs of the user that both hold the pending messages send each once', async () => {
    const first = await openChat(browser, stack.base, alice, hash);
    const context = first.context();
    let down = true;
    try {
      await context.route('**/rpc', (route) => {
        const body = route.request().postDataJSON();
        if (down && body && body.method === 'message.send') return route.abort('internetdisconnected');
        return route.continue();
      });
      await context.routeWebSocket(WS_ROUTE, (ws) => {
        if (down) ws.close();
        else ws.connectToServer();
      });
      await first.evaluate(() => window.state.ws && window.state.ws.close());
      const texts = [1, 2, 3].map((i) => `two tabs ${i} ${Date.now()}`);
      for (const t of texts) await type(first, t);
      await waitFor(async () => (await pendingRows(first)).length === 3, { message: 'three pending rows' });
      // A second tab opens meanwhile and finds them in storage.
      const second = await context.newPage();
      second.errors = [];
      second.on('pageerror', (err) => second.errors.push(err.message));
      await second.goto(`${stack.base}/${hash}`);
      await waitForFeed(second);
      await waitFor(async () => (await pendingRows(second)).length === 3, { message: 'the rows in the second tab' });
      down = false;
      await Promise.all([first, second].map((p) => p.evaluate(() => window.dispatchEvent(new Event('online')))));
      await waitFor(async () => (await pendingRows(first)).length === 0 && (await pendingRows(second)).length === 0,
        { timeout: 40000, message: 'no pending rows in either tab' });
      const ids = [];
      for (const t of texts) {
        const copies = await stored(t);
        assert.equal(copies.length, 1, `${t} stored once`);
        ids.push(copies[0].id);
      }
      assert.deepEqual([...ids].sort((a, b) => a - b), ids, 'in the order typed');
      for (const [name, p] of [['first', first], ['second', second]]) {
        // A miss reports what the tab shows, not only that the wait ran out.
        await waitFor(async () => {
          const shown = await feedTexts(p);
          return texts.every((t) => count(shown, t) === 1);
        }, { message: 'each shown once' }).catch(() => {});
        const shown = await feedTexts(p);
        for (const t of texts) {
          assert.equal(count(shown, t), 1, `${t} once in the ${name} tab; its newest rows: ${JSON.stringify(shown.slice(-6))}`);
        }
      }
      assert.deepEqual(second.errors, []);
    } finally {
      await context.close();
    }
  });

  it('a send whose answer is lost is not sent again: the copy the backend stored is taken', async () => {
    const text = `answer lost ${Date.now()}`;
    // The page never hears of it by event either, so only the lookup can settle it.
    const mine = await openChat(browser, stack.base, alice, hash, { wsFrames: (f) => !f.includes(text) });
    const theirs = await openChat(browser, stack.base, bob, hash);
    try {
      let reached = 0;
      await mine.route('**/rpc', async (route) => {
        const body = route.request().postDataJSON();
        if (body && body.method === 'message.send' && body.params.content === text && reached === 0) {
          reached += 1;
          await route.fetch(); // the backend stores it ...
          return route.abort('connectionreset'); // ... and the answer is lost
        }
        return route.continue();
      });
      await type(mine, text);
      await waitFor(async () => (await pendingRows(mine)).some((r) => r.status.startsWith('Not sent')), { message: '"Not sent"' });
      const [row] = await pendingRows(mine);
      assert.equal(row.text, text);
      assert.match(row.status, /^Not sent Retry Delete$/);
      assert.equal((await stored(text)).length, 1, 'the backend has it');

      await mine.click('#messages-container .msg-pending [data-outbox-action="retry"]');
      await waitFor(async () => (await pendingRows(mine)).length === 0, { message: 'the pending row settled' });
      assert.equal(count(await feedTexts(mine), text), 1, 'shown once, as the real row');
      assert.equal(count(mine.sends, text), 1, 'message.send went out once');
      await sleep(500);
      assert.equal((await stored(text)).length, 1, 'stored once');
      assert.equal(count(await feedTexts(theirs), text), 1, 'once in the other browser');
      assert.deepEqual(mine.errors, []);
    } finally {
      await mine.context().close();
      await theirs.context().close();
    }
  });

  it('a failed send shows "Not sent"; Delete drops it for good, also after a reload', async () => {
    const mine = await openChat(browser, stack.base, alice, hash);
    try {
      const text = `to be deleted ${Date.now()}`;
      await mine.route('**/rpc', (route) => {
        const body = route.request().postDataJSON();
        if (body && body.method === 'message.send') {
          return route.fulfill({ status: 502, contentType: 'text/plain', body: 'Backend unavailable: test' });
        }
        return route.continue();
      });
      await type(mine, text);
      await waitFor(async () => (await pendingRows(mine)).some((r) => r.status.startsWith('Not sent')), { message: '"Not sent"' });
      await mine.click('#messages-container .msg-pending [data-outbox-action="delete"]');
      assert.deepEqual(await pendingRows(mine), []);
      await mine.unroute('**/rpc');
      await mine.reload();
      await waitForFeed(mine);
      await sleep(500);
      assert.deepEqual(await pendingRows(mine), []);
      assert.equal((await stored(text)).length, 0);
    } finally {
      await mine.context().close();
    }
  });

  it('thread replies typed offline are pending in the thread and sent once when the connection returns', async () => {
    const parent = await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: `thread parent ${Date.now()}` });
    const mine = await openChat(browser, stack.base, alice, hash);
    try {
      await waitFor(async () => (await feedTexts(mine)).includes(parent.content), { message: 'the parent' });
      await mine.evaluate((id) => window.openThread(id), parent.id);
      await mine.waitForSelector('#thread-messages .thread-parent');
      const texts = [1, 2].map((i) => `offline reply ${i} ${Date.now()}`);
      await dropNetwork(mine);
      for (const t of texts) {
        await mine.fill('#thread-input', t);
        await mine.press('#thread-input', 'Enter');
      }
      const pendingInThread = () => mine.$$eval('#thread-messages .msg-pending .msg-text', (els) => els.map((e) => e.textContent.trim()));
      assert.deepEqual(await pendingInThread(), texts);
      await mine.context().setOffline(false);
      await waitFor(async () => (await pendingInThread()).length === 0, { timeout: 20000, message: 'the replies sent' });
      const replies = await stack.rpc('thread.replies', { thread_id: parent.id });
      assert.deepEqual(replies.map((r) => r.content), texts, 'each reply once, in order');
      await waitFor(async () => {
        const shown = await mine.$$eval('#thread-messages .message[data-msg-id] .msg-text', (els) => els.map((e) => e.textContent.trim()));
        return texts.every((t) => count(shown, t) === 1);
      }, { message: 'the replies in the thread' });
      assert.deepEqual(mine.errors, []);
    } finally {
      await mine.context().close();
    }
  });

  it('after a reload the replay of what the old page missed does not count an unread message twice', async () => {
    const side = await stack.rpc('channel.create', {
      workspace_id: workspace.id, name: `side-${Date.now()}`, description: '', kind: 'channel',
      created_by: alice.id, members: [alice.id, bob.id],
    });
    const context = await browser.newContext();
    let blocked = false;
    await context.routeWebSocket(WS_ROUTE, (ws) => {
      if (blocked) ws.close();
      else ws.connectToServer();
    });
    await context.addInitScript((id) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      localStorage.setItem('olve-cordyl-user-id', id);
    }, String(alice.id));
    const page = await context.newPage();
    try {
      const wsUrls = [];
      page.on('websocket', (ws) => wsUrls.push(ws.url()));
      await page.goto(`${stack.base}/${hash}`);
      await waitForFeed(page);
      await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: `numbered ${Date.now()}` });
      await waitFor(() => page.evaluate(() => window.state.lastSeq > 0), { message: 'a numbered frame' });
      // The old page stops hearing events; one arrives for it meanwhile.
      blocked = true;
      await page.evaluate(() => window.state.ws.close());
      await waitFor(async () => !(await socketOpen(page)), { message: 'the socket to close' });
      await stack.rpc('message.send', { channel_id: side.id, user_id: bob.id, content: 'while away' });
      // Unblocked once the old page is gone (it would take the replay itself).
      page.once('framenavigated', () => { blocked = false; });
      await page.reload();
      await waitForFeed(page);
      await waitFor(() => socketOpen(page), { message: 'the socket after the reload' });
      assert.match(wsUrls.at(-1), /\?resume_from=[1-9][0-9]*$/, 'the new page resumes');
      const badge = () => page.evaluate((id) => document.querySelector(`#channels-list [data-channel-id="${id}"] .unread-badge`)?.textContent || '', side.id);
      await waitFor(async () => (await badge()) === '1', { message: 'one unread message' });
      await sleep(1000);
      assert.equal(await badge(), '1');
    } finally {
      await context.close();
    }
  });

  // The figure: events of every kind another user causes while a page is
  // away (edits, reactions, pins; typing aside), counted on the page after.
  for (const [name, gap] of [
    ['a 60-second network drop', async (page, during) => {
      await dropNetwork(page);
      await during();
      await sleep(60000);
      await page.context().setOffline(false);
    }],
    ['a reload', async (page, during) => {
      await Promise.all([page.reload(), during()]);
      await waitForFeed(page);
    }],
  ]) {
    it(`with the grace window, ${name} loses no event`, { timeout: 180000 }, async () => {
      const base = await Promise.all([1, 2, 3, 4].map((i) => stack.rpc('message.send', {
        channel_id: general.id, user_id: bob.id, content: `${name} target ${i} ${Date.now()}`,
      })));
      const mine = await openChat(browser, stack.base, alice, hash);
      try {
        await waitFor(async () => {
          const ids = await mine.$$eval('#messages-container .message[data-msg-id]', (rows) => rows.map((r) => Number(r.dataset.msgId)));
          return base.every((m) => ids.includes(m.id));
        }, { message: 'the target messages' });
        const made = [];
        const during = async () => {
          for (const m of base) {
            await stack.rpc('message.update', { id: m.id, content: `${m.content} (edited)` });
            made.push(['edit', m.id]);
            await stack.rpc('message.toggle_react', { message_id: m.id, user_id: bob.id, emoji: '👍' });
            made.push(['reaction', m.id]);
            await stack.rpc('message.pin', { id: m.id });
            made.push(['pin', m.id]);
          }
        };
        await gap(mine, during);
        await waitFor(() => socketOpen(mine), { timeout: 40000, message: 'the socket back' });
        const state = () => mine.evaluate((ids) => ids.map((id) => {
          const row = document.querySelector(`#messages-container .message[data-msg-id="${id}"]`);
          return {
            id,
            edit: !!row && row.querySelector('.msg-text').textContent.includes('(edited)'),
            reaction: !!row && !!row.querySelector('.msg-reaction[data-emoji="👍"]'),
            pin: !!row && !!row.querySelector('.msg-action-btn[data-action="pin"][title="Unpin"]'),
          };
        }), base.map((m) => m.id));
        await waitFor(async () => (await state()).every((s) => s.edit && s.reaction && s.pin), {
          timeout: 20000, message: 'every change shown',
        }).catch(() => {});
        const shown = await state();
        const lost = made.filter(([kind, id]) => !shown.find((s) => s.id === id)[kind]);
        console.log(`# ${name}: ${made.length} events made during the gap, ${lost.length} lost`);
        assert.deepEqual(lost, []);
        assert.ok(!mine.received.some((f) => f && f.type === 'resume.failed'), 'resumed from the held session');
        assert.deepEqual(mine.errors, []);
      } finally {
        await mine.context().close();
      }
    });
  }
});
