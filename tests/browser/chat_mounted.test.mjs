// The chat client mounted in a host page with css/chat.css (a top-to-bottom
// feed) against the whole local stack: it shows and follows the newest
// messages and its own pending ones, and destroy()/init() cycles leave no
// listener, timer or socket of the client behind while the client keeps
// working afterwards.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { channelOfAliceAndBob, launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the mounted chat client tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';
// The chat page loaded without its own start (`baseline=1`), recast as a
// host: the inline sheet gives way to the mounting sheet and #app is as tall
// as the window; the test calls init and destroy. (A document made up by the
// test would not be same-origin with the stack for the WebSocket.)
async function becomeHost(page) {
  await page.evaluate(() => new Promise((resolve, reject) => {
    document.querySelectorAll('head > style').forEach((el) => el.remove());
    const host = document.createElement('style');
    host.textContent = 'html, body { margin: 0; height: 100%; overflow: hidden; } #app { height: 100vh; }';
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = '/static/css/chat.css';
    link.onload = resolve;
    link.onerror = () => reject(new Error('css/chat.css did not load'));
    document.head.append(host, link);
  }));
}

// Runs before the page's scripts: records the listeners, intervals, pending
// timeouts and WebSockets that chat-app.js creates, so the test can ask what
// is still live.
function probe() {
  const fromClient = () => /chat-app\.js/.test(new Error().stack || '');
  const p = { intervals: new Set(), timeouts: new Set(), listeners: new Set(), sockets: [] };
  window.__probe = p;
  const { setInterval: si, clearInterval: ci, setTimeout: st, clearTimeout: ct } = window;
  window.setInterval = (fn, ms, ...args) => {
    const id = si(fn, ms, ...args);
    if (fromClient()) p.intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => {
    p.intervals.delete(id);
    ci(id);
  };
  window.setTimeout = (fn, ms, ...args) => {
    const client = fromClient();
    const id = st(() => {
      p.timeouts.delete(id);
      if (typeof fn === 'function') fn(...args);
    }, ms);
    if (client) p.timeouts.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    p.timeouts.delete(id);
    ct(id);
  };
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  const captureOf = (options) => (typeof options === 'boolean' ? options : !!(options && options.capture));
  EventTarget.prototype.addEventListener = function addTracked(type, fn, options) {
    if (fromClient()) p.listeners.add({ target: this, type, fn, capture: captureOf(options) });
    return add.call(this, type, fn, options);
  };
  EventTarget.prototype.removeEventListener = function removeTracked(type, fn, options) {
    const capture = captureOf(options);
    for (const entry of p.listeners) {
      if (entry.target === this && entry.type === type && entry.fn === fn && entry.capture === capture) p.listeners.delete(entry);
    }
    return remove.call(this, type, fn, options);
  };
  const Native = window.WebSocket;
  window.WebSocket = class TrackedWebSocket extends Native {
    constructor(...args) {
      super(...args);
      if (fromClient()) p.sockets.push(this);
    }
  };
  // What of the client is still running: listeners on the window, the
  // document or elements still in it; intervals; pending timeouts; sockets
  // not closed or closing.
  window.__live = () => ({
    listeners: [...p.listeners]
      .filter((e) => e.target === window || e.target === document || (e.target instanceof Node && e.target.isConnected))
      .map((e) => `${e.target.id || e.target.nodeName || 'window'}:${e.type}`),
    intervals: p.intervals.size,
    timeouts: p.timeouts.size,
    sockets: p.sockets.filter((s) => s.readyState === Native.OPEN || s.readyState === Native.CONNECTING).length,
  });
}

const IDLE = { listeners: [], intervals: 0, timeouts: 0, sockets: 0 };

describe('chat client mounted in a host page', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let bob;
  let workspace;
  let channel;
  let context;
  let page;
  const errors = [];

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    ({ alice, bob, workspace, channel } = await channelOfAliceAndBob(stack, 'mounted'));
    // More than a window's height of messages: the newest end is not where the feed starts.
    for (let i = 1; i <= 60; i += 1) {
      await stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: `history ${i}` });
    }
    context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, { [USER_KEY]: String(alice.id) });
    await context.addInitScript(probe);
    page = await context.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(`${stack.base}/?baseline=1#/${workspace.id}/${channel.id}`);
    await becomeHost(page);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  const rowTexts = () => page.$$eval('#messages-container .message[data-msg-id] .msg-text', (els) => els.map((e) => e.textContent.trim()));
  // Whether the row holding `text` lies inside the feed's visible box.
  const shownInFeed = (text) => page.evaluate((wanted) => {
    const box = document.getElementById('messages-container');
    const row = [...box.querySelectorAll('.message[data-msg-id]')].find((r) => r.querySelector('.msg-text')?.textContent.trim() === wanted);
    if (!row) return false;
    const a = box.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
  }, text);
  const feedReady = () => waitFor(async () => (await rowTexts()).includes('history 60'), { timeout: 15000, message: 'the mounted feed' });

  it('opens at the newest message, follows live ones and focuses the composer', async () => {
    await page.evaluate(() => window.CordylChat.init());
    await feedReady();
    assert.equal(await page.$eval('#messages-container', (el) => getComputedStyle(el).flexDirection), 'column');
    await waitFor(() => shownInFeed('history 60'), { message: 'the newest message on screen after load' });
    assert.equal(await shownInFeed('history 1'), false);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'msg-input');

    await stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: 'live one' });
    await waitFor(() => shownInFeed('live one'), { message: 'the live message followed' });
    assert.equal(await page.$eval('#scroll-bottom-btn', (b) => b.style.display), 'none');

    // Read further up: the button offers the way back, and takes it.
    await page.$eval('#messages-container', (box) => { box.scrollTop = 0; });
    await waitFor(() => page.$eval('#scroll-bottom-btn', (b) => b.style.display !== 'none'), { message: 'the "New messages" button' });
    await page.click('#scroll-bottom-btn');
    await waitFor(() => shownInFeed('live one'), { message: 'back at the newest message' });

    // A send that gets no answer leaves a pending row, on screen at the newest end.
    const dropSends = (route) => (route.request().postDataJSON()?.method === 'message.send' ? route.abort() : route.continue());
    await page.route('**/rpc', dropSends);
    await page.$eval('#messages-container', (box) => { box.scrollTop = box.scrollHeight; });
    await page.fill('#msg-input', 'pending in the host');
    await page.press('#msg-input', 'Enter');
    await page.waitForSelector('#messages-container .msg-pending [data-outbox-action="delete"]');
    assert.equal(await page.evaluate(() => {
      const box = document.getElementById('messages-container');
      const a = box.getBoundingClientRect();
      const b = box.querySelector('.msg-pending').getBoundingClientRect();
      return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
    }), true, 'the pending row on screen');
    await page.unroute('**/rpc', dropSends);
    await page.click('#messages-container .msg-pending [data-outbox-action="delete"]');
    assert.equal(await page.$('#messages-container .msg-pending'), null);
  });

  it('leaves nothing running after 20 destroy/init cycles and works after the last init', async () => {
    for (let cycle = 0; cycle < 20; cycle += 1) {
      await page.evaluate(() => window.CordylChat.destroy());
      if (cycle % 2 === 0) {
        // Ended while start-up is still on its way.
        await page.evaluate(() => { window.CordylChat.init(); });
      } else {
        await page.evaluate(() => window.CordylChat.init());
        await feedReady();
      }
    }
    await page.evaluate(() => window.CordylChat.destroy());
    // Toasts and the like finish their last timers; nothing starts new ones.
    await waitFor(async () => {
      const live = await page.evaluate(() => window.__live());
      return live.timeouts === 0 && live.intervals === 0 && live.sockets === 0 && live.listeners.length === 0;
    }, { timeout: 8000, message: 'nothing of the client running' }).catch(() => {});
    assert.deepEqual(await page.evaluate(() => window.__live()), IDLE);
    const state = await page.evaluate(() => ({
      user: window.state.currentUser, channel: window.state.currentChannel, messages: window.state.messages.length, ws: window.state.ws,
    }));
    assert.deepEqual(state, { user: null, channel: null, messages: 0, ws: null });

    await page.evaluate(() => window.CordylChat.init());
    await feedReady();
    await waitFor(() => page.evaluate(() => window.state.ws && window.state.ws.readyState === WebSocket.OPEN), { message: 'the socket open' });
    await page.fill('#msg-input', 'after the cycles');
    await page.press('#msg-input', 'Enter');
    await stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: 'live after the cycles' });
    await waitFor(() => shownInFeed('live after the cycles'), { message: 'the live message after the cycles' });
    // The own message goes out through the outbox: its answer may come after the live one.
    await waitFor(async () => (await rowTexts()).includes('after the cycles'), { message: 'the own message after the cycles' });
    const texts = await rowTexts();
    assert.equal(texts.filter((t) => t === 'after the cycles').length, 1);
    assert.equal(texts.filter((t) => t === 'live after the cycles').length, 1);
    assert.equal((await page.evaluate(() => window.__live())).sockets, 1);
    assert.deepEqual(errors, []);
  });
});
