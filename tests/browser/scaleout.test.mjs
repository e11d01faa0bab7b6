// Two UI processes behind nginx (README "Running more than one process"):
// the whole local stack with `uiProcesses: 2`, the reference backend feeding
// both processes' event subscribers, and the chat client in Chromium.
//
// How the browsers reach a given process. The stack's main port is the real
// deployment: an upstream of both ui.sock files, hashed consistently on the
// WebSocket's user id (deploy/local.nginx.conf.in), so all tabs of a user
// land on the same process. To put two tabs of ONE user on DIFFERENT
// processes, the second tab is opened through the other process's own port
// (local_stack.mjs adds one plain server block per process): the simplest
// real route, the same nginx proxying the same way, only without the hash.
// Which process the main port gives a user depends on the socket paths (the
// ring hashes them), so the tests find it out through each process's /health
// (`active_ws_connections`).

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the scale-out tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';

describe('two UI processes behind nginx', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let bob;
  let workspace;
  let general;
  const contexts = [];

  before(async () => {
    // These cases move users between processes whose sessions end with
    // their last connection; a held session would be found instead.
    stack = await startLocalStack({ uiProcesses: 2, uiEnv: { OLVE_SESSION_GRACE: '0' } });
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

  // Open WebSockets per process; a stopped process counts as null.
  const counts = () => Promise.all(stack.uis.map((u, i) => (u.proc
    ? stack.uiHealth(i).then((h) => h.active_ws_connections) : null)));

  // Runs `open`, then tells which process got the one new WebSocket.
  async function processOfNewSocket(open) {
    const beforeCounts = await counts();
    await open();
    let after = null;
    await waitFor(async () => {
      after = await counts();
      const sum = (xs) => xs.reduce((a, b) => a + (b || 0), 0);
      return sum(after) === sum(beforeCounts) + 1;
    }, { timeout: 15000, message: 'a new WebSocket on one of the processes' });
    return after.findIndex((n, i) => (n || 0) > (beforeCounts[i] || 0));
  }

  // Posts messages as one JSON-RPC batch (one request, so they are all in
  // before a reconnect can happen). Returns their ids.
  async function post(contents) {
    const body = contents.map((content, i) => ({
      jsonrpc: '2.0', id: i + 1, method: 'message.send', params: { channel_id: general.id, user_id: bob.id, content },
    }));
    const res = await fetch(`${stack.base}/rpc`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const answers = await res.json();
    assert.equal(answers.length, contents.length, JSON.stringify(answers));
    return answers.sort((a, b) => a.id - b.id).map((a) => {
      assert.ok(a.result, JSON.stringify(a));
      return a.result.id;
    });
  }

  // The chat page of alice at `base`, with every socket's frames and every
  // RPC catch-up answer recorded.
  async function openAlice(base) {
    const context = await browser.newContext();
    contexts.push(context);
    await context.addInitScript(([k, v]) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      localStorage.setItem(k, v);
    }, [USER_KEY, String(alice.id)]);
    const page = await context.newPage();
    page.errors = [];
    page.sockets = [];
    page.caughtUp = [];
    page.on('pageerror', (err) => page.errors.push(err.message));
    page.on('websocket', (ws) => {
      const rec = { url: ws.url(), frames: [], openedAt: Date.now() };
      page.sockets.push(rec);
      ws.on('framereceived', (f) => {
        try {
          rec.frames.push(JSON.parse(f.payload));
        } catch {
          rec.frames.push(null);
        }
      });
    });
    page.on('response', async (res) => {
      const body = res.request().postData() || '';
      if (!body.includes('"since_id"')) return;
      try {
        const json = await res.json();
        if (Array.isArray(json.result)) page.caughtUp.push(...json.result.map((m) => m.id));
      } catch {
        // the page went away
      }
    });
    await page.goto(`${base}/#/${workspace.id}/${general.id}`);
    await waitFor(() => page.evaluate(() => {
      const box = document.getElementById('messages-container');
      return window.state && window.state.ws && window.state.ws.readyState === 1 && box && box.children.length > 0;
    }), { timeout: 20000, message: 'the chat feed and its socket' });
    return page;
  }

  const rowIds = (page) => page.$$eval('#messages-container .message[data-msg-id]', (rows) => rows.map((r) => Number(r.dataset.msgId)));
  const created = (rec) => rec.frames.filter((f) => f && f.type === 'message.created').map((f) => f.message.id);
  const socketOpen = (page) => page.evaluate(() => !!window.state.ws && window.state.ws.readyState === 1);

  // Messages posted while a page had no socket: each comes with the RPC
  // catch-up that follows the reconnect, or, if it was committed only once
  // the new socket had subscribed, live on that socket. The batch is posted
  // at once after the drop and the page waits a second before it reconnects,
  // so normally all of them come with the catch-up; on a machine too busy
  // for that, they must still come live.
  function assertCaughtUp(page, rec, ids, postedAt) {
    const live = created(rec);
    assert.ok(ids.every((id) => page.caughtUp.includes(id) || live.includes(id)),
      `every message caught up or live: ${JSON.stringify({ ids, caughtUp: page.caughtUp, live })}`);
    if (postedAt < rec.openedAt) {
      assert.ok(ids.every((id) => page.caughtUp.includes(id)), `caught up through RPC: ${JSON.stringify(page.caughtUp)}`);
    }
  }

  async function showsAll(page, ids, what) {
    await waitFor(async () => {
      const rows = await rowIds(page);
      return ids.every((id) => rows.includes(id));
    }, { timeout: 15000, message: what });
    const rows = await rowIds(page);
    assert.equal(new Set(rows).size, rows.length, 'no duplicate rows');
  }

  it('keeps each user on one process, moves only a stopped process\'s users, gives them back after a restart', async () => {
    // Raw WebSockets from a blank page: no chat client needed to see the routing.
    const context = await browser.newContext();
    contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${stack.base}/health`);
    const wsBase = stack.base.replace('http', 'ws');
    await page.evaluate(() => { window.socks = {}; });
    const openSocket = (user) => page.evaluate(([url, u]) => new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      ws.onmessage = (e) => {
        if (JSON.parse(e.data).type === 'ping') ws.send('{"type":"pong"}');
      };
      ws.onopen = () => {
        (window.socks[u] ||= []).push(ws);
        resolve();
      };
      ws.onerror = () => reject(new Error(`WebSocket ${url} failed`));
    }), [`${wsBase}/ws/user/${user}`, user]);
    const openCount = (user) => page.evaluate((u) => (window.socks[u] || []).filter((w) => w.readyState === 1).length, user);
    const closeAll = (user) => page.evaluate((u) => {
      for (const w of window.socks[u] || []) w.close();
      window.socks[u] = [];
    }, user);

    const users = Array.from({ length: 12 }, (_, i) => 5001 + i);
    const home = {};
    for (const u of users) home[u] = await processOfNewSocket(() => openSocket(u));
    const share = (p) => users.filter((u) => home[u] === p);
    assert.ok(share(0).length > 0 && share(1).length > 0, `both processes get users: ${JSON.stringify(home)}`);

    // A second tab of each user goes where the first one is.
    for (const u of users) assert.equal(await processOfNewSocket(() => openSocket(u)), home[u], `user ${u}`);
    assert.deepEqual(await counts(), [2 * share(0).length, 2 * share(1).length]);

    // Process 1 stops: its users' sockets close, and reopen on process 2;
    // process 2's users are not touched.
    await stack.stopUi(0);
    await waitFor(async () => {
      for (const u of share(0)) if (await openCount(u) !== 0) return false;
      return true;
    }, { message: 'the stopped process\'s sockets to close' });
    let onSecond = 2 * share(1).length;
    for (const u of share(0)) {
      await closeAll(u);
      assert.equal(await processOfNewSocket(() => openSocket(u)), 1, `user ${u} moved to process 2`);
      onSecond += 1;
    }
    for (const u of share(1)) assert.equal(await openCount(u), 2, `user ${u} stays`);

    // Restarted, it gets its users back as they reconnect.
    await stack.startUi(0);
    for (const u of share(0)) {
      await closeAll(u);
      onSecond -= 1;
      await waitFor(async () => (await counts())[1] === onSecond, { message: `user ${u}'s socket to close` });
      assert.equal(await processOfNewSocket(() => openSocket(u)), 0, `user ${u} back on process 1`);
    }
    await waitFor(async () => JSON.stringify(await counts()) === JSON.stringify([share(0).length, 2 * share(1).length]),
      { message: 'the shares as before the stop' });
    await context.close();
    await waitFor(async () => JSON.stringify(await counts()) === '[0,0]', { message: 'every socket to close' });
  });

  let tab1;
  let home1;

  it('gives every event to both tabs of a user on different processes', async () => {
    home1 = await processOfNewSocket(async () => { tab1 = await openAlice(stack.base); });
    const other = 1 - home1;
    let tab2;
    assert.equal(await processOfNewSocket(async () => { tab2 = await openAlice(stack.uis[other].base); }), other);

    const ids = await post(['both 1', 'both 2', 'both 3']);
    await showsAll(tab1, ids, 'the messages in the first tab');
    await showsAll(tab2, ids, 'the messages in the second tab');
    for (const tab of [tab1, tab2]) {
      assert.equal(tab.sockets.length, 1);
      assert.deepEqual(created(tab.sockets[0]).filter((id) => ids.includes(id)), ids);
      assert.deepEqual(tab.errors, []);
    }
    // Leave alice without a session on the other process for the next case.
    await tab2.context().close();
    await waitFor(async () => (await counts())[other] === 0, { message: 'the second tab to leave' });
  });

  it('moves a stopped process\'s browser to the other: a new session, RPC catch-up of the move, then live', async () => {
    assert.ok(tab1, 'needs the previous case');
    await stack.stopUi(home1);
    await waitFor(async () => !(await socketOpen(tab1)), { message: 'the socket to drop' });
    // Without a socket the number stays as it is until the reconnect.
    const seqBefore = await tab1.evaluate(() => window.state.lastSeq);
    assert.ok(seqBefore > 0);
    const moved = await post(['during the move 1', 'during the move 2', 'during the move 3']);
    const postedAt = Date.now();

    await waitFor(async () => tab1.sockets.length === 2 && socketOpen(tab1), { timeout: 15000, message: 'the reconnect' });
    const fresh = tab1.sockets[1];
    assert.equal(fresh.url, `${stack.base.replace('http', 'ws')}/ws/user/${alice.id}?resume_from=${seqBefore}`);
    // The other process has no session for alice: the connection creates
    // one, numbered from 1. The resume is answered "no_buffer" when the
    // buffer is still empty at the replay; often it is not, because the
    // connection's own presence call has the backend publish alice's
    // presence.update, which reaches the new session (as its number 1) before
    // the replay runs. The replay is then empty, without a failure frame, and
    // the live frames that follow are numbered far below the resume point:
    // the case where a filter on the highest number ever seen dropped them.
    await waitFor(() => fresh.frames.length > 0, { message: 'the resume answer' });
    const first = fresh.frames[0];
    assert.ok(first.seq === 1 || (first.type === 'resume.failed' && first.reason === 'no_buffer'),
      `a new session: ${JSON.stringify(fresh.frames.slice(0, 3))}`);
    await showsAll(tab1, moved, 'the messages posted during the move');
    assertCaughtUp(tab1, fresh, moved, postedAt);

    const live = await post(['after the move 1', 'after the move 2']);
    await showsAll(tab1, live, 'the live messages after the move');
    assert.deepEqual(created(fresh).filter((id) => live.includes(id)), live);
    assert.deepEqual(tab1.errors, []);
  });

  it('moves into a session of the other process that numbers lower without dropping a frame', async () => {
    assert.ok(tab1, 'needs the previous case');
    const movedFrom = 1 - home1; // tab1 is there now
    // The stopped process comes back and gets its share back: alice's new
    // tab lands there.
    await stack.startUi(home1);
    // tab1's session (on the other process) numbers ahead of the one the new
    // tab is about to create.
    const ahead = await post(Array.from({ length: 10 }, (_, i) => `ahead ${i}`));
    await showsAll(tab1, ahead, 'the messages before the new tab');
    let tab3;
    assert.equal(await processOfNewSocket(async () => { tab3 = await openAlice(stack.base); }), home1,
      'the restarted process has its users back');

    await stack.stopUi(movedFrom);
    await waitFor(async () => !(await socketOpen(tab1)), { message: 'the socket to drop' });
    const seqBefore = await tab1.evaluate(() => window.state.lastSeq);
    const moved = await post(['second move 1', 'second move 2']);
    const postedAt = Date.now();
    await waitFor(async () => tab1.sockets.length === 3 && socketOpen(tab1), { timeout: 15000, message: 'the reconnect' });
    const fresh = tab1.sockets[2];
    assert.match(fresh.url, new RegExp(`\\?resume_from=${seqBefore}$`));
    await showsAll(tab1, moved, 'the messages posted during the second move');
    assertCaughtUp(tab1, fresh, moved, postedAt);

    const live = await post(['after the second move 1', 'after the second move 2', 'after the second move 3']);
    await showsAll(tab1, live, 'the live messages after the second move (a filter on the highest number ever seen drops them)');
    await showsAll(tab3, [...moved, ...live], 'the same messages in the tab that stayed');

    // The case is the one it claims to be: the resume found a session with
    // events (no failure frame), numbered at or below the resume point.
    assert.ok(!fresh.frames.some((f) => f && f.type === 'resume.failed'), JSON.stringify(fresh.frames.slice(0, 3)));
    const firstSeq = fresh.frames.find((f) => f && typeof f.seq === 'number').seq;
    assert.ok(firstSeq <= seqBefore, `first number ${firstSeq} on the new socket, resumed from ${seqBefore}`);
    assert.deepEqual(created(fresh).filter((id) => live.includes(id)), live);
    assert.deepEqual(tab1.errors, []);
    assert.deepEqual(tab3.errors, []);
  });
});
