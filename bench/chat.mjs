#!/usr/bin/env node
// Chat client figures in Chromium against the local stack (reference backend,
// UI server, nginx), printed side by side from one run:
//   (a) cold load to the first channel's 100 Markdown messages drawn, against
//       the same page's plain load (?baseline=1: scripts parsed, no channel);
//   (b) switching between two channels of 100 messages (median); (b2) the
//       same to a channel not viewed before on the page (median of
//       BENCH_FIRST_VISITS channels);
//   (c) live latency from one browser's send to the row in another user's
//       browser (200 messages);
//   (d) with 3,000 live messages in the viewed channel: the cost of appending
//       one more row (against the same at the start), the DOM nodes and the
//       JS heap; (d2) the JS heap over BENCH_SOAK_SECONDS of channel switching;
//   (e) opening a thread of 200 replies until its first replies are drawn
//       (the panel's window, median);
//   (f) a reaction toggled by another user reaching this browser's row;
//   (g) first and repeat loads of the page in one browser profile, with the
//       static files' default answers (no caching headers) and with
//       OLVE_STATIC_REVALIDATE=1 (ETag + no-cache: a repeat load revalidates
//       and reuses the cached, already compiled scripts), on a second stack.
//
//   node bench/chat.mjs            (after cmake --build build)
//   BENCH_LOADS=10 BENCH_SWITCHES=20 BENCH_LIVE=200 BENCH_BULK=3000 node bench/chat.mjs
//   BENCH_ONLY=b,e node bench/chat.mjs    (some of the figures)

import { launchChromium, sleep, startLocalStack, waitFor } from '../tools/local_stack.mjs';

const LOADS = Number(process.env.BENCH_LOADS || 10);
const SWITCHES = Number(process.env.BENCH_SWITCHES || 20);
const LIVE = Number(process.env.BENCH_LIVE || 200);
const FIRST_VISITS = Number(process.env.BENCH_FIRST_VISITS || 12);
const BULK = Number(process.env.BENCH_BULK || 3000);
const USER_KEY = 'olve-cordyl-user-id';
const REPLIES = Number(process.env.BENCH_REPLIES || 200);
const REACTIONS = Number(process.env.BENCH_REACTIONS || 100);
const REPEATS = Number(process.env.BENCH_REPEATS || 10);
const SOAK_SECONDS = Number(process.env.BENCH_SOAK_SECONDS || 120);
const ONLY = new Set((process.env.BENCH_ONLY || 'a,b,b2,c,d,d2,e,f,g').split(',').map((x) => x.trim()));

const pct = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const median = (values) => pct(values, 50);
const fmt = (ms) => `${ms.toFixed(1)} ms`;

// A Markdown message of a realistic mix: a heading line, emphasis, a list and
// a highlighted code block.
function markdownMessage(i) {
  return [
    `**Update ${i}**: the _build_ is green, see \`step-${i}\`.`,
    '',
    '- first point',
    '- second point with a [link](https://example.com/x)',
    '',
    '```js',
    `function step${i}(items) {`,
    '  return items.filter((x) => x.ok).map((x) => x.id * 2);',
    '}',
    '```',
  ].join('\n');
}

async function batch(stack, calls) {
  const body = calls.map(([method, params], i) => ({ jsonrpc: '2.0', id: i + 1, method, params }));
  const res = await fetch(`${stack.base}/rpc`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const answers = await res.json();
  for (const a of answers) if (a.error) throw new Error(JSON.stringify(a.error));
  return answers.map((a) => a.result);
}

async function seedChannel(stack, workspace, name, users, count) {
  const channel = await stack.rpc('channel.create', {
    workspace_id: workspace.id, name, kind: 'channel', created_by: users[0].id, members: users.map((u) => u.id),
  });
  const calls = [];
  for (let i = 0; i < count; i += 1) {
    calls.push(['message.send', { channel_id: channel.id, user_id: users[i % users.length].id, content: markdownMessage(i) }]);
  }
  for (let i = 0; i < calls.length; i += 200) await batch(stack, calls.slice(i, i + 200));
  return channel;
}

// Records, in the page, when the feed first holds `rows` drawn messages.
function feedDrawnProbe(rows) {
  window.__drawnAt = null;
  const check = () => {
    const box = document.getElementById('messages-container');
    if (!box) return false;
    const n = box.querySelectorAll('.message .msg-text pre code').length;
    if (n >= rows) {
      window.__drawnAt = performance.now();
      return true;
    }
    return false;
  };
  const obs = new MutationObserver(() => {
    if (check()) obs.disconnect();
  });
  document.addEventListener('DOMContentLoaded', () => {
    if (!check()) obs.observe(document.getElementById('messages-container'), { childList: true, subtree: true });
  });
}

async function newUserPage(browser, user, { probeRows = 0 } = {}) {
  const context = await browser.newContext();
  await context.addInitScript(([k, v]) => localStorage.setItem(k, v), [USER_KEY, String(user.id)]);
  if (probeRows) await context.addInitScript(feedDrawnProbe, probeRows);
  const page = await context.newPage();
  return { context, page };
}

async function benchLoads(browser, stack, user, workspace, channel) {
  const cold = [];
  const plain = [];
  for (let i = 0; i < LOADS; i += 1) {
    {
      const { context, page } = await newUserPage(browser, user);
      await page.goto(`${stack.base}/?baseline=1`, { waitUntil: 'load' });
      plain.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
      await context.close();
    }
    {
      const { context, page } = await newUserPage(browser, user, { probeRows: 100 });
      await page.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
      await page.waitForFunction(() => window.__drawnAt !== null, null, { timeout: 30000 });
      cold.push(await page.evaluate(() => window.__drawnAt));
      await context.close();
    }
  }
  return { cold: median(cold), plain: median(plain) };
}

// Opens channel `a`, then switches to each of `targets` in turn: the time of
// each switch until the browser has painted the new feed.
async function timeSwitches(browser, stack, user, workspace, a, targets) {
  const { context, page } = await newUserPage(browser, user);
  await page.goto(`${stack.base}/#/${workspace.id}/${a.id}`);
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#messages-container .message').length >= 100),
    { timeout: 30000, message: 'first channel drawn' });
  const times = [];
  for (const target of targets) {
    times.push(await page.evaluate(async (id) => {
      const t0 = performance.now();
      await window.selectChannel(id);
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return performance.now() - t0;
    }, target.id));
  }
  await context.close();
  return { median: median(times), p90: pct(times, 90) };
}

function benchSwitch(browser, stack, user, workspace, a, b) {
  const targets = Array.from({ length: SWITCHES }, (_, i) => (i % 2 === 0 ? b : a));
  return timeSwitches(browser, stack, user, workspace, a, targets);
}

// Each switch goes to a channel the page has not shown before: nothing of
// it is drawn or cached yet.
function benchFirstVisits(browser, stack, user, workspace, a, channels) {
  return timeSwitches(browser, stack, user, workspace, a, channels);
}

async function benchLive(browser, stack, sender, receiver, workspace) {
  const channel = await stack.rpc('channel.create', {
    workspace_id: workspace.id, name: 'live-bench', kind: 'channel', created_by: sender.id, members: [sender.id, receiver.id],
  });
  const tx = await newUserPage(browser, sender);
  const rx = await newUserPage(browser, receiver);
  for (const p of [tx.page, rx.page]) await p.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
  for (const p of [tx.page, rx.page]) {
    await waitFor(() => p.evaluate(() => window.state && window.state.ws && window.state.ws.readyState === 1
      && window.state.currentChannel), { timeout: 15000, message: 'socket open' });
  }
  await rx.page.evaluate(() => {
    window.__arrivals = {};
    const box = document.getElementById('messages-container');
    new MutationObserver((records) => {
      const now = performance.timeOrigin + performance.now();
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          const rows = n.matches('.message') ? [n] : [...n.querySelectorAll('.message')];
          for (const row of rows) {
            const text = row.querySelector('.msg-text')?.textContent || '';
            const m = /^live (\d+)$/.exec(text.trim());
            if (m && !(m[1] in window.__arrivals)) window.__arrivals[m[1]] = now;
          }
        }
      }
    }).observe(box, { childList: true, subtree: true });
  });
  // One message at a time, the next 20 ms after the last has arrived: the
  // figure is one message's path, not a queue of sends behind each other.
  const sent = {};
  for (let i = 0; i < LIVE; i += 1) {
    sent[i] = await tx.page.evaluate((n) => {
      const input = document.getElementById('msg-input');
      input.value = `live ${n}`;
      const t = performance.timeOrigin + performance.now();
      window.sendMessage();
      return t;
    }, i);
    await waitFor(() => rx.page.evaluate((n) => n in window.__arrivals, i),
      { timeout: 10000, interval: 5, message: `live message ${i}` });
    await sleep(20);
  }
  await waitFor(async () => Object.keys(await rx.page.evaluate(() => window.__arrivals)).length >= LIVE,
    { timeout: 30000, message: 'every live message' });
  const arrivals = await rx.page.evaluate(() => window.__arrivals);
  const latencies = Object.keys(sent).map((k) => arrivals[k] - sent[k]);
  await tx.context.close();
  await rx.context.close();
  return { p50: pct(latencies, 50), p99: pct(latencies, 99), max: Math.max(...latencies) };
}

async function benchBulk(browser, stack, users, workspace) {
  const channel = await stack.rpc('channel.create', {
    workspace_id: workspace.id, name: 'bulk-bench', kind: 'channel', created_by: users[0].id, members: users.map((u) => u.id),
  });
  const { context, page } = await newUserPage(browser, users[1]);
  await page.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
  await waitFor(() => page.evaluate(() => window.state && window.state.ws && window.state.ws.readyState === 1
    && window.state.currentChannel), { timeout: 15000, message: 'socket open' });
  // One locally made row at a time, its cost including the layout it causes.
  const appendRows = async (from) => {
    const times = [];
    for (let i = 0; i < 30; i += 1) {
      times.push(await page.evaluate((n) => {
        const msg = {
          id: 10_000_000 + n, channel_id: window.state.currentChannel.id, user_id: window.state.users[n % 2].id,
          content: `one more **row** ${n}`, created_at: new Date().toISOString(),
        };
        const t0 = performance.now();
        window.upsertMainMessage(msg);
        void document.body.offsetHeight; // include the layout the new row causes
        return performance.now() - t0;
      }, from + i));
      await sleep(50);
    }
    return times;
  };
  const startTimes = await appendRows(0);
  const calls = [];
  for (let i = 0; i < BULK; i += 1) {
    calls.push(['message.send', { channel_id: channel.id, user_id: users[i % users.length].id, content: markdownMessage(i) }]);
  }
  // A steady stream of about 400 messages a second.
  for (let i = 0; i < calls.length; i += 20) {
    await batch(stack, calls.slice(i, i + 20));
    await sleep(50);
  }
  await waitFor(() => page.evaluate((n) => window.state.messages.length >= n, BULK + 30), { timeout: 120000, message: `${BULK} live rows` });
  const appendTimes = await appendRows(100);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const { rows, nodes } = await page.evaluate(() => ({
    rows: document.querySelectorAll('#messages-container .message').length,
    nodes: document.getElementsByTagName('*').length,
  }));
  const held = await page.evaluate(() => window.state.messages.length);
  await context.close();
  return {
    appendStart: median(startTimes), append: median(appendTimes), appendMax: Math.max(...appendTimes),
    heapMb: heap.usedSize / 1048576, rows, nodes, held,
  };
}

// Switching between two channels for SOAK_SECONDS: the JS heap after a
// collection at the start and at the end.
async function benchSwitchSoak(browser, stack, user, workspace, a, b) {
  const { context, page } = await newUserPage(browser, user);
  await page.goto(`${stack.base}/#/${workspace.id}/${a.id}`);
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#messages-container .message').length >= 100),
    { timeout: 30000, message: 'first channel drawn' });
  const cdp = await context.newCDPSession(page);
  const heapMb = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1048576;
  };
  const switchFor = async (ms) => {
    const until = Date.now() + ms;
    let n = 0;
    while (Date.now() < until) {
      await page.evaluate((id) => window.selectChannel(id), n % 2 === 0 ? b.id : a.id);
      n += 1;
    }
    return n;
  };
  // A minute of warm-up fills the caches that are meant to stay.
  await switchFor(Math.min(60, SOAK_SECONDS / 4) * 1000);
  const start = await heapMb();
  const switches = await switchFor(SOAK_SECONDS * 1000);
  const end = await heapMb();
  await context.close();
  return { start, end, switches };
}

async function benchThread(browser, stack, users, workspace) {
  const channel = await stack.rpc('channel.create', {
    workspace_id: workspace.id, name: 'thread-bench', kind: 'channel', created_by: users[0].id, members: users.map((u) => u.id),
  });
  const parent = await stack.rpc('message.send', { channel_id: channel.id, user_id: users[0].id, content: 'a busy thread' });
  const calls = [];
  for (let i = 0; i < REPLIES; i += 1) {
    calls.push(['message.send', { channel_id: channel.id, user_id: users[i % users.length].id, content: markdownMessage(i), thread_id: parent.id }]);
  }
  for (let i = 0; i < calls.length; i += 100) await batch(stack, calls.slice(i, i + 100));
  const { context, page } = await newUserPage(browser, users[1]);
  await page.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
  await waitFor(() => page.evaluate(() => !!document.querySelector('#messages-container .message')), { timeout: 15000, message: 'feed' });
  const times = [];
  for (let i = 0; i < 7; i += 1) {
    times.push(await page.evaluate(async ({ id, n }) => {
      window.closeThread();
      const t0 = performance.now();
      await window.openThread(id);
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      // The panel holds a window of the replies (web/chat/config.js, THREAD_WINDOW_ROWS).
      if (document.querySelectorAll('#thread-messages .message[data-msg-id]').length !== Math.min(n, 100)) return NaN;
      return performance.now() - t0;
    }, { id: parent.id, n: REPLIES }));
  }
  await context.close();
  return { median: median(times), p90: pct(times, 90) };
}

async function benchReactions(browser, stack, actor, watcher, workspace) {
  const channel = await stack.rpc('channel.create', {
    workspace_id: workspace.id, name: 'react-bench', kind: 'channel', created_by: actor.id, members: [actor.id, watcher.id],
  });
  const msg = await stack.rpc('message.send', { channel_id: channel.id, user_id: actor.id, content: 'react here' });
  const tx = await newUserPage(browser, actor);
  const rx = await newUserPage(browser, watcher);
  for (const p of [tx.page, rx.page]) await p.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
  for (const p of [tx.page, rx.page]) {
    await waitFor(() => p.evaluate(() => window.state && window.state.ws && window.state.ws.readyState === 1
      && document.querySelector('#messages-container .message')), { timeout: 15000, message: 'socket open' });
  }
  await rx.page.evaluate((id) => {
    window.__reactionChanges = [];
    const rowSel = `#messages-container .message[data-msg-id="${id}"]`;
    new MutationObserver(() => {
      const count = document.querySelectorAll(`${rowSel} .msg-reaction`).length;
      window.__reactionChanges.push([performance.timeOrigin + performance.now(), count]);
    }).observe(document.querySelector(rowSel), { childList: true, subtree: true });
  }, msg.id);
  const latencies = [];
  for (let i = 0; i < REACTIONS; i += 1) {
    const want = i % 2 === 0 ? 1 : 0;
    const t = await tx.page.evaluate((id) => {
      const t0 = performance.timeOrigin + performance.now();
      window.toggleReaction(id, '👍');
      return t0;
    }, msg.id);
    const seen = await waitFor(() => rx.page.evaluate(([since, n]) => window.__reactionChanges.find(([at, c]) => at >= since && c === n), [t, want]),
      { timeout: 5000, interval: 5, message: 'the reaction in the other browser' });
    latencies.push(seen[0] - t);
    await sleep(20);
  }
  await tx.context.close();
  await rx.context.close();
  return { p50: pct(latencies, 50), p99: pct(latencies, 99) };
}

// Loads the page once in a fresh profile (first), then again REPEATS times in
// the same profile (repeat, median): load event of the navigation.
async function benchRepeatLoads(browser, stack, user) {
  const { context, page } = await newUserPage(browser, user);
  const loadMs = async () => {
    await page.goto(`${stack.base}/?baseline=1`, { waitUntil: 'load' });
    return page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
  };
  const first = await loadMs();
  const repeats = [];
  for (let i = 0; i < REPEATS; i += 1) repeats.push(await loadMs());
  await context.close();
  return { first, repeat: median(repeats) };
}

async function main() {
  const stack = await startLocalStack();
  const browser = await launchChromium();
  try {
    const users = await stack.rpc('user.list');
    const [workspace] = await stack.rpc('workspace.list');
    const a = await seedChannel(stack, workspace, 'bench-a', users, 100);
    const b = await seedChannel(stack, workspace, 'bench-b', users, 100);

    const run = (name, fn) => (ONLY.has(name) ? fn() : null);
    const loads = await run('a', () => benchLoads(browser, stack, users[0], workspace, a));
    const sw = await run('b', () => benchSwitch(browser, stack, users[0], workspace, a, b));
    const firstVisits = await run('b2', async () => {
      const channels = [];
      for (let i = 0; i < FIRST_VISITS; i += 1) channels.push(await seedChannel(stack, workspace, `bench-new-${i}`, users, 100));
      return benchFirstVisits(browser, stack, users[0], workspace, a, channels);
    });
    const live = await run('c', () => benchLive(browser, stack, users[0], users[1], workspace));
    const bulk = await run('d', () => benchBulk(browser, stack, users, workspace));
    const soak = await run('d2', () => benchSwitchSoak(browser, stack, users[0], workspace, a, b));
    const thread = await run('e', () => benchThread(browser, stack, users, workspace));
    const reactions = await run('f', () => benchReactions(browser, stack, users[0], users[1], workspace));
    const plainAnswers = await run('g', () => benchRepeatLoads(browser, stack, users[0]));
    let revalidated = null;
    if (ONLY.has('g')) {
      const revalidating = await startLocalStack({ uiEnv: { OLVE_STATIC_REVALIDATE: '1' } });
      try {
        revalidated = await benchRepeatLoads(browser, revalidating, users[0]);
      } finally {
        await revalidating.close();
      }
    }

    console.log('chat client (Chromium, local stack; medians unless said)');
    if (loads) console.log(`(a) cold load to 100 messages drawn: ${fmt(loads.cold)}; plain page load: ${fmt(loads.plain)}; ratio ${(loads.cold / loads.plain).toFixed(2)} (goal <= 1.3)`);
    if (sw) console.log(`(b) channel switch, 100 messages: median ${fmt(sw.median)}, p90 ${fmt(sw.p90)} (goal median < 50 ms)`);
    if (firstVisits) console.log(`(b2) switch to a channel not viewed before, 100 messages, ${FIRST_VISITS} channels: median ${fmt(firstVisits.median)}, p90 ${fmt(firstVisits.p90)}`);
    if (live) console.log(`(c) send to row in another browser, ${LIVE} messages: p50 ${fmt(live.p50)}, p99 ${fmt(live.p99)}, max ${fmt(live.max)} (goal p50 < 15 ms, p99 < 50 ms)`);
    if (bulk) console.log(`(d) ${bulk.held} messages held, ${bulk.rows} rows drawn, ${bulk.nodes} DOM nodes (goal < 8,000): append one row ${fmt(bulk.append)} `
      + `(max ${fmt(bulk.appendMax)}; at the start ${fmt(bulk.appendStart)}, ratio ${(bulk.append / bulk.appendStart).toFixed(2)}; goal < 16 ms and <= 1.5), `
      + `JS heap ${bulk.heapMb.toFixed(1)} MB (goal < 30 MB)`);
    if (soak) console.log(`(d2) ${soak.switches} channel switches in ${SOAK_SECONDS} s: JS heap ${soak.start.toFixed(1)} MB -> ${soak.end.toFixed(1)} MB `
      + `(${(((soak.end - soak.start) / soak.start) * 100).toFixed(1)} %; goal flat within 10 %)`);
    if (thread) console.log(`(e) open a thread of ${REPLIES} replies: median ${fmt(thread.median)}, p90 ${fmt(thread.p90)} (goal < 100 ms)`);
    if (reactions) console.log(`(f) reaction by another user to this row, ${REACTIONS} toggles: p50 ${fmt(reactions.p50)}, p99 ${fmt(reactions.p99)} (goal p99 < 50 ms)`);
    if (revalidated) console.log(`(g) page load, first / repeat (median of ${REPEATS}): default answers ${fmt(plainAnswers.first)} / ${fmt(plainAnswers.repeat)}; OLVE_STATIC_REVALIDATE=1 ${fmt(revalidated.first)} / ${fmt(revalidated.repeat)}`);
  } finally {
    await browser.close();
    await stack.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
