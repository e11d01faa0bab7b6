#!/usr/bin/env node
// The admin dashboard with a big store: how long switching to each entity
// tab takes until its table is drawn, whether a scroll reaches the last
// records of a big table, what a key in the group search costs, and how
// much of the browser's main thread the 10 s refresh uses while the
// overview sits idle.
//
//   node bench/dashboard.mjs [--users N] [--channels N] [--documents N] [--groups N] [--runs N] [--idle-seconds N]
//
// Starts the whole local stack (tools/local_stack.mjs: seeded
// reference backend, UI server, nginx) and Chromium; seeds through JSON-RPC
// batches; prints the figures. Not a test: nothing here passes or fails.

import process from 'node:process';
import { parseArgs } from 'node:util';

import { launchChromium, stackSkipReason, startLocalStack, waitFor } from '../tools/local_stack.mjs';

const { values: opts } = parseArgs({
  options: {
    users: { type: 'string', default: '1000' },
    channels: { type: 'string', default: '200' },
    documents: { type: 'string', default: '500' },
    groups: { type: 'string', default: '500' },
    runs: { type: 'string', default: '7' },
    'idle-seconds': { type: 'string', default: '60' },
  },
});
const USERS = Number(opts.users);
const CHANNELS = Number(opts.channels);
const DOCUMENTS = Number(opts.documents);
const GROUPS = Number(opts.groups);
const RUNS = Number(opts.runs);
const IDLE_SECONDS = Number(opts['idle-seconds']);
const GOAL_MS = 150;
const FILTER_GOAL_MS = 50;
// Rows a big table holds at once (web/dashboard/table.js, WINDOW_ROWS).
const WINDOW_ROWS = 60;
// The group search waits this long after the last key (web/dashboard/constants.js).
const GROUP_SEARCH_DELAY_MS = 300;
const BATCH = 100;

// Entity tab -> the table its loader draws.
const TABS = [
  ['workspaces', 'ws-table'],
  ['channels', 'ch-table'],
  ['users', 'user-table'],
  ['documents', 'doc-table'],
  ['groups', 'grp-table'],
];

async function batch(stack, calls) {
  for (let i = 0; i < calls.length; i += BATCH) {
    const body = calls.slice(i, i + BATCH).map(([method, params], k) => ({ jsonrpc: '2.0', id: i + k + 1, method, params }));
    const res = await fetch(`${stack.base}/rpc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const answers = await res.json();
    const failed = (Array.isArray(answers) ? answers : [answers]).filter((a) => a.error);
    if (failed.length > 0) throw new Error(`seeding failed: ${JSON.stringify(failed[0].error)}`);
  }
}

async function seed(stack) {
  const ws = (await stack.rpc('workspace.list'))[0].id;
  const started = Date.now();
  await batch(stack, Array.from({ length: USERS }, (_, i) => ['user.create', {
    name: `Bench User ${i}`, alias: `bench${i}`, email: `bench${i}@example.com`,
  }]));
  await batch(stack, Array.from({ length: CHANNELS }, (_, i) => ['channel.create', {
    workspace_id: ws, name: `bench-${i}`, description: `Channel ${i} of the benchmark`,
  }]));
  const text = Array.from({ length: 40 }, (_, i) => `Line ${i} with **Markdown** and \`code\``).join('\n');
  await batch(stack, Array.from({ length: DOCUMENTS }, (_, i) => ['document.create', {
    workspace_id: ws, title: `Bench document ${i}`, content: text,
  }]));
  await batch(stack, Array.from({ length: GROUPS }, (_, i) => ['group.create', {
    name: `Bench group ${i}`, description: `Group ${i} of the benchmark`, workspace_ids: [],
  }]));
  const metrics = await stack.rpc('system.metrics');
  return { ws, seconds: (Date.now() - started) / 1000, metrics };
}

// Clears the tab's table, clicks the tab and times: the first rows in the
// table and the frame that shows them, and the table's rows in (all of them,
// or the window's when the table holds a window of a longer list).
function switchAndDraw(page, tab, tbody, rows) {
  return page.evaluate(async ([tabName, bodyId, want]) => {
    const body = document.getElementById(bodyId);
    body.replaceChildren();
    const t0 = performance.now();
    let firstShown = null;
    const all = new Promise((resolve) => {
      const count = () => body.querySelectorAll('tr[data-id]').length;
      const observer = new MutationObserver(() => {
        if (firstShown === null && count() > 0) {
          firstShown = new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now() - t0), 0)));
        }
        if (count() >= want) {
          observer.disconnect();
          resolve(performance.now() - t0);
        }
      });
      observer.observe(body, { childList: true });
    });
    document.querySelector(`#main-tabs [data-tab="${tabName}"]`).click();
    const complete = await all;
    const shown = await firstShown;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return { shown, complete, painted: performance.now() - t0 };
  }, [tab, tbody, rows]);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const skip = stackSkipReason();
  if (skip) {
    console.error(`bench/dashboard.mjs: cannot run: ${skip}`);
    process.exit(1);
  }
  const stack = await startLocalStack();
  const browser = await launchChromium();
  try {
    console.log(`seeding ${USERS} users, ${CHANNELS} channels, ${DOCUMENTS} documents, ${GROUPS} groups...`);
    const { seconds, metrics } = await seed(stack);
    console.log(`seeded in ${seconds.toFixed(1)} s: ${JSON.stringify(Object.fromEntries(
      ['workspaces', 'channels', 'users', 'documents', 'groups'].map((k) => [k, metrics[k]])))}`);
    const expected = {
      workspaces: metrics.workspaces, channels: metrics.channels, users: metrics.users,
      documents: metrics.documents, groups: metrics.groups,
    };

    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(`${stack.base}/admin`);
    await waitFor(() => page.evaluate(() => document.getElementById('stat-users').textContent !== '-'),
      { timeout: 30000, message: 'the dashboard' });
    // The workspace filters of the channels and documents tabs, chosen once.
    for (const [tab, select] of [['channels', 'ch-ws-select'], ['documents', 'doc-ws-select']]) {
      await page.click(`#main-tabs [data-tab="${tab}"]`);
      await waitFor(() => page.evaluate((id) => document.getElementById(id).options.length > 1, select));
      await page.selectOption(`#${select}`, { index: 1 });
    }

    console.log(`\ntab switch (${RUNS} runs each, medians, max in brackets; goal < ${GOAL_MS} ms to a drawn table)`);
    console.log('tab           rows   first rows painted   all rows in   all rows painted');
    for (const [tab, tbody] of TABS) {
      const results = [];
      for (let i = 0; i < RUNS; i += 1) {
        await page.click('#main-tabs [data-tab="overview"]');
        await page.waitForTimeout(300);
        results.push(await switchAndDraw(page, tab, tbody, Math.min(expected[tab], WINDOW_ROWS)));
      }
      const cell = (key) => {
        const xs = results.map((r) => r[key]);
        return `${median(xs).toFixed(0).padStart(5)} [${Math.max(...xs).toFixed(0).padStart(4)}]`;
      };
      const flag = median(results.map((r) => r.shown)) < GOAL_MS ? '' : '  over the goal';
      console.log(`${tab.padEnd(12)} ${String(expected[tab]).padStart(5)}   ${cell('shown')}         ${cell('complete')}   ${cell('painted')}${flag}`);
    }

    // Every record reachable: a scroll to the end of the page draws the
    // table's last rows (no spacer left below them).
    console.log('\nscroll to the end of a big table (the last rows drawn and painted)');
    for (const [tab, tbody] of TABS) {
      if (expected[tab] <= WINDOW_ROWS) continue;
      await page.click(`#main-tabs [data-tab="${tab}"]`);
      await waitFor(() => page.evaluate((id) => document.querySelectorAll(`#${id} tr[data-id]`).length > 0, tbody));
      const ms = await page.evaluate(async (id) => {
        const body = document.getElementById(id);
        // A jump, as dragging the scroll bar does (the page scrolls smoothly otherwise).
        const toEnd = () => window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
        const t0 = performance.now();
        toEnd();
        for (;;) {
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          if (body.lastElementChild && body.lastElementChild.matches('tr[data-id]')) return performance.now() - t0;
          toEnd();
          if (performance.now() - t0 > 10000) return null;
        }
      }, tbody);
      console.log(`  ${tab.padEnd(12)} ${ms === null ? 'not reached' : `${ms.toFixed(0)} ms`}`);
      await page.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
    }

    // A key in the group search, to the painted table (the search's wait of
    // GROUP_SEARCH_DELAY_MS after the last key left out).
    await page.click('#main-tabs [data-tab="groups"]');
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#grp-table tr[data-id]').length > 0));
    const keys = [];
    for (const [i, text] of ['1', '12', '1', '', 'group 4', ''].entries()) {
      keys.push(await page.evaluate(async ([value, delay]) => {
        const body = document.getElementById('grp-table');
        const field = document.getElementById('grp-search');
        const changed = new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            observer.disconnect();
            resolve(performance.now());
          });
          observer.observe(body, { childList: true });
        });
        // The search's wait runs at once here: what is left is the key's own cost.
        const realSetTimeout = window.setTimeout;
        window.setTimeout = (fn, ms, ...args) => realSetTimeout(fn, ms === delay ? 0 : ms, ...args);
        const t0 = performance.now();
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        await changed;
        window.setTimeout = realSetTimeout;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }, [text, GROUP_SEARCH_DELAY_MS]));
      if (i === 0) keys.length = 0; // the first one warms up
    }
    const keyFlag = median(keys) < FILTER_GOAL_MS ? '' : '  over the goal';
    console.log(`\ngroup search key (${GROUPS} groups): median ${median(keys).toFixed(0)} ms, max ${Math.max(...keys).toFixed(0)} ms `
      + `to the painted table, without the ${GROUP_SEARCH_DELAY_MS} ms wait (goal < ${FILTER_GOAL_MS} ms)${keyFlag}`);

    // Idle on the overview: the main thread's busy time while the refresh runs.
    await page.click('#main-tabs [data-tab="overview"]');
    await page.waitForTimeout(1000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const calls = { n: 0 };
    page.on('request', (r) => { if (r.url().endsWith('/rpc')) calls.n += 1; });
    const before = await read();
    const wallStart = Date.now();
    await page.waitForTimeout(IDLE_SECONDS * 1000);
    const after = await read();
    const wall = (Date.now() - wallStart) / 1000;
    const task = after.TaskDuration - before.TaskDuration;
    const script = after.ScriptDuration - before.ScriptDuration;
    const layout = after.LayoutDuration - before.LayoutDuration;
    const style = after.RecalcStyleDuration - before.RecalcStyleDuration;
    console.log(`\nidle on the overview for ${wall.toFixed(0)} s (refresh every 10 s, poller every 5 s):`);
    console.log(`  main thread busy ${(task * 1000).toFixed(0)} ms = ${((task / wall) * 100).toFixed(2)} % `
      + `(script ${(script * 1000).toFixed(0)} ms, style ${(style * 1000).toFixed(0)} ms, layout ${(layout * 1000).toFixed(0)} ms); ${calls.n} RPC calls; `
      + `JS heap ${(after.JSHeapUsedSize / 1048576).toFixed(1)} MiB`);
  } finally {
    await browser.close();
    await stack.close();
  }
}

main().catch((err) => {
  console.error(err.stack || String(err));
  process.exit(1);
});
