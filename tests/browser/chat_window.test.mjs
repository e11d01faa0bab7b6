// The feed's window in Chromium against the whole local stack: a channel
// that grew by hundreds of live messages keeps at most 250 rows in the
// DOM, and every path that targets a message outside the drawn rows (deep
// link, edit, a reaction or deletion that came meanwhile, scrolling back)
// moves the window to it. The keyboard walks past the drawn rows, and an
// outbox's pending row stays after the newest one while the window moves.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { channelOfAliceAndBob, launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the feed window tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';
const MAX_ROWS = 250;
const LIVE = 400;

describe('the feed window', { skip: skip || false }, () => {
  let stack;
  let browser;
  let context;
  let page;
  let alice;
  let bob;
  let workspace;
  let channel;
  let loaded;
  const errors = [];

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    ({ alice, bob, workspace, channel } = await channelOfAliceAndBob(stack, 'long'));
    for (let i = 1; i <= 100; i += 1) {
      await stack.rpc('message.send', { channel_id: channel.id, user_id: alice.id, content: `loaded ${i}` });
    }
    loaded = await stack.rpc('message.list', { channel_id: channel.id, limit: 100 });
    context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, { [USER_KEY]: String(alice.id) });
    page = await context.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
    await waitFor(() => page.evaluate(() => window.state.messages.length === 100 && !!window.state.ws
      && window.state.ws.readyState === WebSocket.OPEN), { timeout: 15000, message: 'the feed and the socket' });
    // Live messages, a few at a time so the backend is not the bottleneck.
    for (let i = 1; i <= LIVE; i += 20) {
      await Promise.all(Array.from({ length: 20 }, (_, k) => stack.rpc('message.send', {
        channel_id: channel.id, user_id: bob.id, content: `live ${i + k}`,
      })));
    }
    await waitFor(() => page.evaluate((n) => window.state.messages.length === n, 100 + LIVE),
      { timeout: 60000, message: 'every live message in the store' });
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  const rowCount = () => page.$$eval('#messages-container .message[data-msg-id]', (rows) => rows.length);
  const rowOf = (id) => page.$(`#messages-container .message[data-msg-id="${id}"]`);
  const onScreen = (id) => page.evaluate((msgId) => {
    const box = document.getElementById('messages-container');
    const row = box.querySelector(`.message[data-msg-id="${msgId}"]`);
    if (!row) return false;
    const a = box.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.bottom > a.top && b.top < a.bottom;
  }, id);
  // Whether the last row drawn is the store's newest message.
  const newestDrawn = () => page.evaluate(() => {
    const rows = document.querySelectorAll('#messages-container .message[data-msg-id]');
    const held = window.state.messages;
    return rows.length > 0 && Number(rows[rows.length - 1].dataset.msgId) === held[held.length - 1].id;
  });

  it('keeps at most 250 rows with the newest drawn', async () => {
    await waitFor(newestDrawn, { message: 'the newest live row' });
    assert.ok((await rowCount()) <= MAX_ROWS, `rows in the DOM: ${await rowCount()}`);
    assert.equal(await rowOf(loaded[0].id), null);
  });

  it('moves the window to a message that changed outside it, and back to the newest', async () => {
    const reacted = loaded[3];
    const removed = loaded[4];
    await stack.rpc('message.toggle_react', { message_id: reacted.id, user_id: bob.id, emoji: '🚀' });
    await stack.rpc('message.delete', { id: removed.id });
    await waitFor(() => page.evaluate((ids) => {
      const held = window.state.messages;
      const r = held.find((m) => m.id === ids[0]);
      return r && (r.reactions || []).some((x) => x.emoji === '🚀') && !held.some((m) => m.id === ids[1]);
    }, [reacted.id, removed.id]), { message: 'the reaction and the deletion in the store' });

    // A deep link to the reacted message.
    await page.evaluate((hash) => { window.location.hash = hash; }, `#/${workspace.id}/${channel.id}/msg/${reacted.id}`);
    await waitFor(() => onScreen(reacted.id), { message: 'the linked message on screen' });
    assert.match(await page.$eval(`#messages-container .message[data-msg-id="${reacted.id}"]`, (r) => r.className), /msg-highlight/);
    assert.match(await page.textContent(`#messages-container .message[data-msg-id="${reacted.id}"] .msg-reactions`), /🚀/);
    assert.equal(await rowOf(removed.id), null);
    assert.ok((await rowCount()) <= MAX_ROWS);
    assert.notEqual(await page.$eval('#scroll-bottom-btn', (b) => b.style.display), 'none');

    // "New messages" brings the newest end back.
    await page.click('#scroll-bottom-btn');
    await waitFor(async () => (await newestDrawn()) && onScreen(
      await page.evaluate(() => window.state.messages[window.state.messages.length - 1].id),
    ), { message: 'back at the newest message' });
    assert.equal(await rowOf(reacted.id), null);
  });

  it('edits a message outside the window', async () => {
    const target = loaded[10];
    assert.equal(await rowOf(target.id), null);
    await page.evaluate((id) => window.editMessage(id), target.id);
    await page.waitForSelector(`#messages-container .message[data-msg-id="${target.id}"] .msg-edit-box textarea`);
    await page.fill(`#messages-container .message[data-msg-id="${target.id}"] .msg-edit-box textarea`, 'edited far back');
    await page.press(`#messages-container .message[data-msg-id="${target.id}"] .msg-edit-box textarea`, 'Enter');
    await waitFor(async () => (await page.textContent(`#messages-container .message[data-msg-id="${target.id}"] .msg-text`)).trim() === 'edited far back',
      { message: 'the edited text' });
    await page.click('#scroll-bottom-btn');
  });

  it('draws older rows as the reader scrolls up, never more than 250', async () => {
    await waitFor(newestDrawn, { message: 'at the newest end' });
    let most = 0;
    await waitFor(async () => {
      await page.$eval('#messages-container', (box) => { box.scrollTop = -box.scrollHeight; });
      most = Math.max(most, await rowCount());
      return rowOf(loaded[0].id);
    }, { timeout: 20000, message: 'the oldest message drawn by scrolling up' });
    assert.ok(most <= MAX_ROWS, `rows while scrolling: ${most}`);
    // And back down again to the newest.
    await waitFor(async () => {
      await page.$eval('#messages-container', (box) => { box.scrollTop = 0; });
      return newestDrawn();
    }, { timeout: 20000, message: 'the newest message drawn by scrolling down' });
    assert.ok((await rowCount()) <= MAX_ROWS);
    assert.deepEqual(errors, []);
  });

  it('walks the rows by keyboard past the oldest drawn one; what scrolling drew is not announced', async () => {
    await page.evaluate(() => window.scrollToBottom());
    await waitFor(newestDrawn, { message: 'at the newest end' });
    const firstDrawn = await page.$eval('#messages-container .message[data-msg-id]', (r) => Number(r.dataset.msgId));
    await page.$eval('#messages-container [role="log"]', (log) => { log.dataset.probe = 'loaded'; });
    await page.focus('#messages-container');
    const walked = [];
    await waitFor(async () => {
      await page.keyboard.press('ArrowUp');
      walked.push(await page.evaluate(() => {
        const el = document.activeElement;
        return el && el.matches('#messages-container .message[data-msg-id]') ? Number(el.dataset.msgId) : null;
      }));
      return walked.at(-1) !== null && walked.at(-1) < firstDrawn;
    }, { timeout: 60000, interval: 0, message: 'the focus on a row older than the drawn ones' });
    assert.ok(walked.every((id, i) => id !== null && (i === 0 || id <= walked[i - 1])), 'the focus stays on a row and only moves up');
    // The older rows came into a log created with them (a screen reader
    // reads additions to a live region, not its first contents).
    const log = await page.evaluate(() => {
      const el = document.activeElement.closest('[role="log"]');
      return { probe: el.dataset.probe || null, live: el.getAttribute('aria-live'), relevant: el.getAttribute('aria-relevant') };
    });
    assert.deepEqual(log, { probe: null, live: 'polite', relevant: 'additions' });
    assert.ok((await rowCount()) <= MAX_ROWS);
  });

  it('keeps a pending row after the newest while the window moves; the real row takes its place', async () => {
    const text = 'waiting in the window';
    const pending = () => page.$$eval('#messages-container .msg-pending', (rows) => rows.map((r) => r.querySelector('.msg-pending-status').textContent.trim()));
    const pendingIsLast = () => page.evaluate(() => {
      const inner = document.querySelector('#messages-container > .messages-inner');
      return !!inner && inner.lastElementChild.matches('.msg-pending');
    });
    // Samples, after every change of the feed, how many rows show the text
    // (pending or real): one, never none or two.
    const watch = () => page.evaluate((wanted) => {
      window.__shown = [];
      const box = document.getElementById('messages-container');
      const count = () => [...box.querySelectorAll('.message .msg-text')].filter((t) => t.textContent.trim() === wanted).length;
      window.__watch = new MutationObserver(() => window.__shown.push(count()));
      window.__watch.observe(box, { childList: true, subtree: true });
    }, text);
    const shownCounts = () => page.evaluate(() => {
      window.__watch.disconnect();
      return [...new Set(window.__shown)];
    });
    await page.evaluate(() => window.scrollToBottom());
    await waitFor(newestDrawn, { message: 'at the newest end' });

    // The send never reaches the server and gets no answer: the row stays, "Not sent".
    const dropSends = (route) => (route.request().postDataJSON()?.method === 'message.send' ? route.abort() : route.continue());
    await page.route('**/rpc', dropSends);
    await page.fill('#msg-input', text);
    await page.press('#msg-input', 'Enter');
    await waitFor(async () => (await pending()).join() === 'Not sent Retry Delete', { message: 'the row marked "Not sent"' });

    // Another user's messages fill more than the window: they go before it.
    await watch();
    const before = await page.evaluate(() => window.state.messages.length);
    for (let i = 1; i <= 200; i += 20) {
      await Promise.all(Array.from({ length: 20 }, (_, k) => stack.rpc('message.send', {
        channel_id: channel.id, user_id: bob.id, content: `filler ${i + k}`,
      })));
    }
    await waitFor(() => page.evaluate((n) => window.state.messages.length === n, before + 200), { timeout: 60000, message: 'the filler in the store' });
    await waitFor(async () => (await newestDrawn()) && pendingIsLast(), { message: 'the pending row after the newest' });
    assert.deepEqual(await shownCounts(), [1]);
    assert.equal((await pending()).length, 1);
    assert.ok((await rowCount()) <= MAX_ROWS);

    // Reading back far: the window leaves the newest end and the pending
    // row with it (it would stand after older rows); back, it is there once.
    await waitFor(async () => {
      await page.$eval('#messages-container', (box) => { box.scrollTop = -box.scrollHeight; });
      return !(await newestDrawn());
    }, { timeout: 20000, message: 'the window away from the newest end' });
    assert.equal((await pending()).length, 0);
    await page.click('#scroll-bottom-btn');
    await waitFor(async () => (await newestDrawn()) && pendingIsLast(), { message: 'the pending row back after the newest' });
    assert.equal((await pending()).length, 1);

    // Sends get through again: Retry finds no copy, sends it, and the real
    // row replaces the pending one in place.
    await page.unroute('**/rpc', dropSends);
    await watch();
    await page.click('#messages-container .msg-pending [data-outbox-action="retry"]');
    await waitFor(async () => (await pending()).length === 0
      && (await page.evaluate(() => window.state.messages.at(-1).content)) === text, { message: 'the message sent' });
    assert.deepEqual(await shownCounts(), [1]);
    const rows = await page.$$eval('#messages-container .message[data-msg-id] .msg-text', (els) => els.map((e) => e.textContent.trim()));
    assert.equal(rows.at(-1), text);
    assert.equal(rows.filter((t) => t === text).length, 1);
    assert.deepEqual(errors, []);
  });
});
