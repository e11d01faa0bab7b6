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

import { channelOfAliceAndBob, launchChromium, ROOT, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the accessibility tests: ${skip}`);

// Test-only: injected as an inline script, so the contexts that run it
// bypass the pages' script policy.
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
    ({ alice, bob, workspace, channel } = await channelOfAliceAndBob(stack, 'a11y'));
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

  async function openChat({ user = alice, theme = 'dark', hash = `#/${workspace.id}/${channel.id}`, axe = false } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, bypassCSP: axe });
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
      const picker = await openChat({ user: null, theme, axe: true });
      found.picker = await axeViolations(picker);
      const page = await openChat({ theme, axe: true });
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
      assert.deepEqual(found, { picker: [], channel: [], thread: [], dialog: [], emoji: [] });
    });
  }

  // The element with the keyboard focus, as a short description.
  const focused = (page) => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return [el.id && `#${el.id}`, el.dataset.action && `action=${el.dataset.action}`, el.dataset.msgId && `msg=${el.dataset.msgId}`,
      el.getAttribute('role') && `role=${el.getAttribute('role')}`, el.className && `.${String(el.className).split(' ')[0]}`].filter(Boolean).join(' ');
  });
  const hasFocusRing = (page) => page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1;
  });
  const rowSel = (id) => `#messages-container .message[data-msg-id="${id}"]`;

  it('announces arrivals in a polite log that was created with the history', async () => {
    const page = await openChat();
    const log = await page.evaluate(() => {
      const el = document.querySelector('#messages-container [role="log"]');
      el.dataset.probe = '1';
      return { live: el.getAttribute('aria-live'), relevant: el.getAttribute('aria-relevant'),
        label: el.getAttribute('aria-label'), rows: el.querySelectorAll('.message').length };
    });
    assert.deepEqual({ ...log, rows: log.rows >= 5 }, { live: 'polite', relevant: 'additions', label: 'Messages in #a11y', rows: true });
    const msg = await stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: 'a fresh arrival' });
    await page.waitForSelector(rowSel(msg.id));
    // The arrival is an addition to the same region: only it is read out.
    assert.equal(await page.evaluate((sel) => document.querySelector(sel).closest('[role="log"]')?.dataset.probe, rowSel(msg.id)), '1');
    assert.deepEqual(page.errors, []);
  });

  it('reaches every message action, the emoji picker and the thread from the keyboard', async () => {
    const own = await stack.rpc('message.send', { channel_id: channel.id, user_id: alice.id, content: 'keyboard target' });
    const page = await openChat();
    await page.waitForSelector(rowSel(own.id));
    await page.focus('#messages-container');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(page), `msg=${own.id} .message`);
    assert.ok(await hasFocusRing(page), 'a focused message shows a focus ring');
    // The action bar shows for the focused row and Tab walks it.
    const actions = [];
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press('Tab');
      actions.push(await page.evaluate(() => document.activeElement.dataset.action));
      assert.ok(await hasFocusRing(page), `visible focus on ${actions.at(-1)}`);
    }
    assert.deepEqual(actions, ['react', 'thread', 'pin', 'edit', 'delete']);
    // React: the picker opens with the focus inside, an emoji is chosen by Enter.
    await page.focus(`${rowSel(own.id)} [data-action="react"]`);
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate(() => document.getElementById('emoji-picker').contains(document.activeElement)), { message: 'focus in the emoji picker' });
    await page.keyboard.press('Escape');
    await waitFor(async () => (await focused(page)) === 'action=react .msg-action-btn', { message: 'focus back on React after Escape' });
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate(() => document.getElementById('emoji-picker').contains(document.activeElement)), { message: 'the picker again' });
    await page.keyboard.press('Tab');
    assert.match(await focused(page), /emoji-btn/);
    const firstEmoji = await page.evaluate(() => document.activeElement.dataset.emoji);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    const chosen = await page.evaluate(() => document.activeElement.dataset.emoji);
    assert.notEqual(chosen, firstEmoji, 'the arrow keys move in the grid');
    assert.ok(await hasFocusRing(page), 'visible focus in the grid');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.textContent(`${rowSel(own.id)}`)).includes(chosen), { message: 'the reaction from the keyboard' });
    // Pin by Enter, then the thread.
    await page.focus(`${rowSel(own.id)} [data-action="pin"]`);
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate((sel) => !!document.querySelector(`${sel} [data-action="pin"][title="Unpin"]`), rowSel(own.id)), { message: 'pinned from the keyboard' });
    // The bar is drawn anew for the pin; the focus stays on the same action.
    await waitFor(async () => (await focused(page)) === 'action=pin .msg-action-btn', { message: 'focus kept on the pin action' });
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'action=thread .msg-action-btn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#thread-panel:not([style*="none"])');
    // The reply box takes the keyboard, which goes back to the button when the thread closes.
    await waitFor(() => page.evaluate(() => document.activeElement.id === 'thread-input'), { message: 'focus in the reply box' });
    await page.keyboard.press('Escape');
    await waitFor(() => page.evaluate(() => document.getElementById('thread-panel').style.display === 'none'), { message: 'thread closed by Escape' });
    await waitFor(async () => (await focused(page)) === 'action=thread .msg-action-btn', { message: 'focus back on the thread button' });
    assert.deepEqual(page.errors, []);
  });

  it('opens the context menu from the keyboard and returns focus when a menu or dialog closes', async () => {
    const page = await openChat();
    await page.focus('#messages-container');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    const row = await focused(page);
    assert.match(row, /^msg=\d+ \.message$/);
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('#ctx-menu[role="menu"]');
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Copy text');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Add reaction');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.match(await page.evaluate(() => document.activeElement.textContent.trim()), /^(Edit|Delete|Pin|Unpin) message$/, 'ArrowUp from the first item wraps to the last');
    assert.ok(await hasFocusRing(page) || await page.evaluate(() => getComputedStyle(document.activeElement).backgroundColor !== 'rgba(0, 0, 0, 0)'), 'the focused item is marked');
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await page.$('#ctx-menu')) && (await focused(page)) === row, { message: 'menu closed, focus back on the row' });
    // A dialog opened from a header button gives the focus back to it.
    await page.focus('#channel-view [title="Search (Ctrl+K)"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay');
    assert.ok(await page.evaluate(() => document.querySelector('.modal-overlay').contains(document.activeElement)), 'focus inside the dialog');
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.querySelector('.modal-overlay').contains(document.activeElement)), 'Tab stays in the dialog');
    }
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await page.$('.modal-overlay')) && (await page.evaluate(() => document.activeElement.title)) === 'Search (Ctrl+K)',
      { message: 'focus back on the search button' });
    // The sidebar's rows and section titles work by Enter.
    const general = await page.$eval('#channels-list .channel-item:not(.active)', (el) => el.dataset.channelId);
    await page.focus(`#channels-list .channel-item[data-channel-id="${general}"]`);
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate((id) => location.hash.endsWith(`/${id}`), general), { message: 'channel chosen by Enter' });
    await page.focus('[aria-controls="dm-list"]');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('[aria-controls="dm-list"]', 'aria-expanded'), 'false');
    assert.equal(await page.$eval('#dm-list', (el) => el.style.display), 'none');
    assert.deepEqual(page.errors, []);
  });

  it('walks the search results with the arrow keys and opens one with Enter', async () => {
    const word = `arrowword${Date.now()}`;
    await stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: `${word} one` });
    await stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: `${word} two` });
    const page = await openChat();
    const active = () => page.evaluate(() => {
      const el = document.activeElement;
      return el.matches('.result-card') ? `card ${el.dataset.msgId}` : el.className;
    });
    await page.keyboard.press('Control+k');
    await page.keyboard.type(word);
    await waitFor(async () => (await page.$$('#search-modal .result-card')).length === 2, { message: 'two results' });
    const cards = await page.$$eval('#search-modal .result-card', (els) => els.map((e) => `card ${e.dataset.msgId}`));
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), cards[0]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), cards[1]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), cards[1], 'the last stays');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await active(), 'search-field', 'up from the first goes back to the field');
    await page.keyboard.press('ArrowDown');
    const target = Number(cards[0].split(' ')[1]);
    await page.keyboard.press('Enter');
    await waitFor(async () => !(await page.$('#search-modal'))
      && (await page.$(`#messages-container .message[data-msg-id="${target}"]`)) !== null, { message: 'the result opened' });
    assert.deepEqual(page.errors, []);
  });

  it('gives the focus back where an edit began when it ends', async () => {
    const page = await openChat();
    const active = () => page.evaluate(() => {
      const el = document.activeElement;
      return el.id || (el.matches('.message') ? `row ${el.dataset.msgId}` : el.tagName);
    });
    // From the empty composer, Up edits the last own message; Escape ends it.
    await page.focus('#msg-input');
    await page.keyboard.press('ArrowUp');
    await waitFor(async () => (await active()) === 'TEXTAREA', { message: 'the edit box has the focus' });
    await page.keyboard.press('Escape');
    await waitFor(async () => (await active()) === 'msg-input', { message: 'focus back in the composer' });
    // From the message's own Edit action: Enter saves it, and the row has the focus.
    const own = await page.$$eval('#messages-container .message[data-msg-id]:has([data-action="edit"])', (rows) => rows[0].dataset.msgId);
    await page.focus('#messages-container');
    for (let i = 0; i < 20 && (await active()) !== `row ${own}`; i += 1) await page.keyboard.press('ArrowUp');
    for (let i = 0; i < 8 && !(await page.evaluate(() => document.activeElement.dataset.action === 'edit')); i += 1) {
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Enter');
    await waitFor(async () => (await active()) === 'TEXTAREA', { message: 'the edit box has the focus again' });
    await page.keyboard.press('End');
    await page.keyboard.type(' (edited)');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await active()) === `row ${own}`, { message: 'focus on the edited row' });
    // The toast is read out.
    await waitFor(async () => (await page.$$eval('.toast', (els) => els.map((e) => [e.textContent, e.getAttribute('role')])))
      .some(([text, role]) => text === 'Message updated' && role === 'status'), { message: 'the toast as a status' });
    assert.deepEqual(page.errors, []);
  });

  it('works at phone size: the sidebar over the feed, a second channel and back, a message and a thread', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    contexts.push(context);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    const noSideScroll = async (where) => assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth
      && document.body.scrollWidth <= window.innerWidth), `no horizontal scrolling ${where}`);
    const sidebarShown = () => page.evaluate(() => {
      const box = document.querySelector('#app > .sidebar').getBoundingClientRect();
      return box.width > 0 && box.left >= 0 && box.right <= window.innerWidth;
    });
    const headerName = async () => (await page.textContent('#ch-header-name')).replace(/[#\s]/g, '');
    await page.goto(`${stack.base}/`);
    await page.waitForSelector('#user-picker-list .user-picker-item');
    await noSideScroll('on the picker');
    await page.tap(`#user-picker-list [data-user-id="${alice.id}"]`);
    await waitFor(() => page.evaluate(() => window.state?.ws?.readyState === 1 && window.state.currentChannel), { timeout: 15000, message: 'signed in' });
    await page.waitForSelector('#channel-view:not([style*="none"])');
    const first = await headerName();
    assert.equal(await sidebarShown(), false, 'the sidebar is hidden at first');
    await noSideScroll('in the first channel');
    // Open, choose the other channel: the sidebar closes.
    await page.tap('#sidebar-toggle');
    await waitFor(sidebarShown, { message: 'the sidebar over the feed' });
    assert.equal(await page.getAttribute('#sidebar-toggle', 'aria-expanded'), 'true');
    const other = first === 'a11y' ? 'general' : 'a11y';
    await page.tap(`#channels-list .channel-item:has-text("${other}")`);
    await waitFor(async () => (await headerName()) === other, { message: `# ${other}` });
    await waitFor(async () => !(await sidebarShown()), { message: 'the sidebar closes on a choice' });
    // Escape and a tap beside it close it too.
    await page.tap('#sidebar-toggle');
    await waitFor(sidebarShown, { message: 'open again' });
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await sidebarShown()), { message: 'closed by Escape' });
    await page.tap('#sidebar-toggle');
    await waitFor(sidebarShown, { message: 'open once more' });
    await page.touchscreen.tap(370, 420);
    await waitFor(async () => !(await sidebarShown()), { message: 'closed by a tap beside it' });
    await page.tap('#sidebar-toggle');
    await waitFor(sidebarShown, { message: 'open to go back' });
    await page.tap(`#channels-list .channel-item:has-text("${first}")`);
    await waitFor(async () => (await headerName()) === first, { message: 'back in the first channel' });
    // Send a message and open its thread.
    await page.tap('#msg-input');
    await page.fill('#msg-input', 'sent from a phone');
    await page.tap('#send-btn');
    const sent = await waitFor(() => page.evaluate(() => [...document.querySelectorAll('#messages-container .message[data-msg-id]')]
      .find((r) => r.textContent.includes('sent from a phone'))?.dataset.msgId), { message: 'the sent message' });
    await page.tap(`${rowSel(sent)} .msg-text`);
    const button = page.locator(`${rowSel(sent)} [data-action="thread"]`);
    await button.waitFor({ state: 'visible' });
    const sizes = await page.$$eval(`${rowSel(sent)} .msg-action-btn`, (els) => els.map((el) => {
      const box = el.getBoundingClientRect();
      return Math.min(box.width, box.height);
    }));
    assert.ok(sizes.length >= 3 && sizes.every((v) => v >= 44), `44 px touch targets, got ${sizes}`);
    await button.tap();
    await page.waitForSelector('#thread-panel:not([style*="none"])');
    const panel = await page.$eval('#thread-panel', (el) => el.getBoundingClientRect().width);
    assert.equal(Math.round(panel), 390, 'the thread panel is full width');
    await page.fill('#thread-input', 'a reply from a phone');
    await page.tap('#thread-send-btn');
    await waitFor(async () => (await page.textContent('#thread-messages')).includes('a reply from a phone'), { message: 'the reply' });
    await noSideScroll('with the thread open');
    assert.deepEqual(errors, []);
  });

  const TABS = ['overview', 'workspaces', 'channels', 'users', 'messages', 'documents', 'groups', 'api-docs'];
  for (const theme of ['dark', 'light']) {
    it(`finds nothing serious on any admin tab in the ${theme} theme`, async () => {
      const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, bypassCSP: true });
      contexts.push(context);
      await context.addInitScript((t) => localStorage.setItem('olve_assistance-theme', t), theme);
      const page = await context.newPage();
      await page.goto(`${stack.base}/admin`);
      await waitFor(() => page.evaluate(() => document.getElementById('stat-users').textContent !== '-'), { message: 'the first statistics' });
      const found = {};
      for (const tab of TABS) {
        await page.click(`#main-tabs [data-tab="${tab}"]`);
        await waitFor(() => page.evaluate((t) => document.getElementById(`tab-${t}`).classList.contains('active'), tab), { message: `tab ${tab}` });
        // The tab's loads are done when the refresh spinner is gone again.
        await waitFor(() => page.evaluate(() => document.getElementById('sidebar-refresh-spinner').style.display === 'none'
          && !document.querySelector('.tab-pane.active .spinner-border')), { message: `tab ${tab} loaded` });
        found[tab] = await axeViolations(page);
      }
      assert.deepEqual(found, Object.fromEntries(TABS.map((t) => [t, []])));
    });
  }

  it('moves along the admin tab bar with the arrow keys, one tab stop for the bar', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${stack.base}/admin`);
    await waitFor(() => page.evaluate(() => document.getElementById('stat-users').textContent !== '-'), { message: 'the first statistics' });
    const bar = () => page.$$eval('#main-tabs [role="tab"]', (tabs) => tabs.map((t) => `${t.dataset.tab}:${t.getAttribute('aria-selected')}:${t.tabIndex}`));
    assert.deepEqual((await bar()).filter((t) => t.endsWith(':true:0')), ['overview:true:0']);
    await page.focus('#main-tabs [data-tab="overview"]');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'channels');
    assert.deepEqual((await bar()).filter((t) => !t.endsWith(':false:-1')), ['channels:true:0']);
    assert.ok(await page.evaluate(() => document.getElementById('tab-channels').classList.contains('active')));
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'api-docs', 'ArrowLeft from the first tab wraps to the last');
    await page.keyboard.press('Home');
    assert.equal(await page.evaluate(() => location.hash), '#overview');
  });
});
