// Message actions in Chromium against the local stack, seen by two users:
// reactions, threads and reply counts, edit/pin/delete, attachments, search,
// mention autocomplete and the order in which Escape closes things.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { channelOfAliceAndBob, launchChromium, sleep, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the message action tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

async function openAs(browser, base, user, hash) {
  const context = await browser.newContext();
  await context.addInitScript(([k, v]) => localStorage.setItem(k, v), [USER_KEY, String(user.id)]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${base}/${hash}`);
  await waitFor(() => page.evaluate(() => window.state && window.state.currentChannel && window.state.ws
    && window.state.ws.readyState === 1 && document.querySelector('#messages-container').children.length > 0),
  { timeout: 15000, message: 'the signed-in channel view' });
  return page;
}

const row = (id) => `#messages-container .message[data-msg-id="${id}"]`;

async function act(page, id, action) {
  await page.hover(row(id));
  await page.click(`${row(id)} [data-action="${action}"]`);
}

const chips = (page, id) => page.$$eval(`${row(id)} .msg-reaction`, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));

describe('message actions on the local stack', { skip: skip || false }, () => {
  let stack;
  let browser;
  let alice;
  let bob;
  let workspace;
  let channel;
  let hash;
  let pages = [];

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    ({ alice, bob, workspace, channel } = await channelOfAliceAndBob(stack, 'actions'));
    hash = `#/${workspace.id}/${channel.id}`;
  });

  after(async () => {
    for (const p of pages) await p.context().close().catch(() => {});
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  async function both() {
    for (const p of pages) await p.context().close().catch(() => {});
    pages = [await openAs(browser, stack.base, alice, hash), await openAs(browser, stack.base, bob, hash)];
    return pages;
  }

  async function post(user, content, extra = {}) {
    return stack.rpc('message.send', { channel_id: channel.id, user_id: user.id, content, ...extra });
  }

  it('groups reactions of two users into one chip and takes only the own one away', async () => {
    const msg = await post(bob, 'react to me');
    const [a, b] = await both();
    await act(a, msg.id, 'react');
    await a.click('#emoji-grid [data-emoji="🔥"]');
    await waitFor(async () => (await chips(b, msg.id)).join() === '🔥 1', { message: 'bob sees alice\'s reaction' });
    await act(b, msg.id, 'react');
    await b.click('#emoji-grid [data-emoji="🔥"]');
    for (const p of [a, b]) await waitFor(async () => (await chips(p, msg.id)).join() === '🔥 2', { message: 'one chip counting 2' });
    assert.match(await a.getAttribute(`${row(msg.id)} .msg-reaction`, 'class'), /\bmine\b/);
    // Alice's click on the chip takes her reaction away, bob's stays.
    await a.click(`${row(msg.id)} .msg-reaction`);
    for (const p of [a, b]) await waitFor(async () => (await chips(p, msg.id)).join() === '🔥 1', { message: 'back to 1' });
    assert.doesNotMatch(await a.getAttribute(`${row(msg.id)} .msg-reaction`, 'class'), /\bmine\b/);
    await sleep(300);
    assert.equal((await chips(a, msg.id)).join(), '🔥 1', 'the answer does not undo the event');
    assert.deepEqual([...a.errors, ...b.errors], []);
  });

  it('counts a thread reply once for the sender and live for another user', async () => {
    const parent = await post(alice, 'start a thread here');
    const [a, b] = await both();
    await act(a, parent.id, 'thread');
    await a.waitForSelector('#thread-panel:not([style*="none"])');
    assert.match(await a.evaluate(() => location.hash), new RegExp(`/thread/${parent.id}$`));
    assert.match(await a.getAttribute('#app', 'class'), /thread-open/);
    await a.fill('#thread-input', 'first reply');
    await a.press('#thread-input', 'Enter');
    await waitFor(async () => (await a.textContent('#thread-messages')).includes('first reply'), { message: 'the reply in the thread' });
    for (const p of [a, b]) {
      await waitFor(async () => (await p.$(`${row(parent.id)} .msg-thread-preview`))
        && (await p.textContent(`${row(parent.id)} .msg-thread-preview`)).trim() === '1 reply', { message: 'preview "1 reply"' });
    }
    await sleep(500); // the event copy of the reply has arrived
    assert.equal((await a.textContent(`${row(parent.id)} .msg-thread-preview`)).trim(), '1 reply');
    assert.equal(await a.$$eval('#thread-messages .message[data-msg-id]', (r) => r.length), 1);
    assert.match(await a.textContent('#thread-messages .thread-divider'), /1 reply/);
    // Not part of the main feed.
    assert.doesNotMatch(await b.textContent('#messages-container'), /first reply/);
    await post(bob, 'second reply', { thread_id: parent.id });
    await waitFor(async () => (await a.textContent(`${row(parent.id)} .msg-thread-preview`)).trim() === '2 replies', { message: '2 replies' });
    await waitFor(async () => (await a.textContent('#thread-messages')).includes('second reply'), { message: 'live reply in the open thread' });
    await a.keyboard.press('Escape');
    await waitFor(async () => (await a.$eval('#thread-panel', (el) => el.style.display)) === 'none', { message: 'thread closed' });
    assert.doesNotMatch(await a.evaluate(() => location.hash), /thread/);
  });

  it('shows edits, pins and deletions to another user live', async () => {
    const msg = await post(alice, 'original text');
    const [a, b] = await both();
    await act(a, msg.id, 'edit');
    await a.fill(`${row(msg.id)} .msg-edit-box textarea`, 'edited **text**');
    await a.press(`${row(msg.id)} .msg-edit-box textarea`, 'Enter');
    await waitFor(async () => (await b.textContent(`${row(msg.id)} .msg-text`)).trim() === 'edited text', { message: 'bob sees the edit' });
    assert.equal(await b.textContent(`${row(msg.id)} .msg-text strong`), 'text');
    await waitFor(async () => /Message updated/.test(await a.textContent('body')), { message: 'the update toast' });

    await act(a, msg.id, 'pin');
    await waitFor(async () => (await b.getAttribute(`${row(msg.id)} [data-action="pin"]`, 'title')) === 'Unpin', { message: 'bob sees the pin' });
    // Alice's own row follows her call's answer, which may come after Bob's event.
    await waitFor(async () => (await a.getAttribute(`${row(msg.id)} [data-action="pin"]`, 'title')) === 'Unpin', { message: 'alice sees the pin' });
    await a.click('[title="Pinned messages"]');
    await waitFor(async () => (await a.textContent('#pinned-modal')).includes('edited **text**'), { message: 'the pinned list' });
    await a.click('#pinned-modal [data-unpin-id]');
    await waitFor(async () => /No pinned messages in this channel\./.test(await a.textContent('#pinned-modal')), { message: 'the emptied list' });
    await waitFor(async () => (await b.getAttribute(`${row(msg.id)} [data-action="pin"]`, 'title')) === 'Pin', { message: 'bob sees the unpin' });
    await a.keyboard.press('Escape');
    assert.equal(await a.$('#pinned-modal'), null);

    // Bob cannot edit or delete alice's message.
    await b.hover(row(msg.id));
    assert.equal(await b.$(`${row(msg.id)} [data-action="edit"]`), null);
    await act(a, msg.id, 'delete');
    for (const p of [a, b]) await waitFor(async () => !(await p.$(row(msg.id))), { message: 'the row removed' });
    await waitFor(async () => /Message deleted/.test(await a.textContent('body')), { message: 'the delete toast' });
  });

  it('uploads files with progress, previews images, downloads, and refuses files the route cannot carry', async () => {
    const [a, b] = await both();
    const uploads = [];
    a.on('request', (r) => { if ((r.postData() || '').includes('"attachment.upload"')) uploads.push(r); });
    let chooser = a.waitForEvent('filechooser');
    await a.click('[title="Attach file"]');
    await (await chooser).setFiles([
      { name: 'notes <1>.txt', mimeType: 'text/plain', buffer: Buffer.from('hello attachment') },
      { name: 'dot.png', mimeType: 'image/png', buffer: PNG },
    ]);
    await waitFor(async () => (await a.$$('#pending-attachments .attachment-chip')).length === 2
      && !(await a.$('#pending-attachments .uploading')), { message: 'two chips' });
    assert.equal(await a.$eval('#send-btn', (btn) => btn.disabled), false);
    await a.click('#send-btn');
    const file = '.msg-attachment-file';
    await waitFor(async () => (await b.$(`#messages-container ${file}`)) && (await b.$('#messages-container .msg-attachment-image img[src^="data:image/png"]')),
      { message: 'bob sees the file and the image preview' });
    assert.match(await b.textContent(`#messages-container ${file}`), /notes <1>\.txt.*\(16 B\)/);
    assert.equal(await a.$('#pending-attachments'), null);

    const download = b.waitForEvent('download');
    await b.click(`#messages-container ${file}`);
    const got = await download;
    assert.match(got.suggestedFilename(), /^notes .1.\.txt$/); // the browser replaces < and >
    const chunks = [];
    for await (const c of await got.createReadStream()) chunks.push(c);
    assert.equal(Buffer.concat(chunks).toString(), 'hello attachment');

    // Too big for the RPC route (but under the file limit), and too big at all.
    // Files on disk: the browser reads them where they are.
    const dir = mkdtempSync(path.join(tmpdir(), 'olve-up-'));
    const big = path.join(dir, 'big.bin');
    const huge = path.join(dir, 'huge.bin');
    writeFileSync(big, Buffer.alloc(8 * 1024 * 1024));
    writeFileSync(huge, Buffer.alloc(25 * 1024 * 1024 + 1));
    const before = uploads.length;
    chooser = a.waitForEvent('filechooser');
    await a.click('[title="Attach file"]');
    await (await chooser).setFiles([big, huge]);
    rmSync(dir, { recursive: true, force: true });
    await waitFor(async () => /File "huge\.bin" too large \(max 25MB\)/.test(await a.textContent('body')), { message: 'the 25 MB toast' });
    assert.match(await a.textContent('body'), /File "big\.bin" too large to upload \(max 7\.5 MB\)/);
    assert.equal(uploads.length, before, 'nothing was sent');
    assert.equal(await a.$('#pending-attachments .attachment-chip'), null);
  });

  it('keeps attachments with the channel they were attached in', async () => {
    const other = await stack.rpc('channel.create', {
      workspace_id: workspace.id, name: 'attach-elsewhere', kind: 'channel', created_by: alice.id, members: [alice.id, bob.id],
    });
    const a = await openAs(browser, stack.base, alice, hash);
    pages.push(a);
    const open = async (id) => {
      await a.click(`#channels-list [data-channel-id="${id}"]`);
      await waitFor(() => a.evaluate((c) => window.state.currentChannel?.id === c && !!document.querySelector('#messages-container').children.length, id),
        { message: `channel ${id} open` });
    };
    const chooser = a.waitForEvent('filechooser');
    await a.click('[title="Attach file"]');
    await (await chooser).setFiles([{ name: 'for-actions.txt', mimeType: 'text/plain', buffer: Buffer.from('only here') }]);
    await waitFor(async () => (await a.$$('#pending-attachments .attachment-chip:not(.uploading)')).length === 1, { message: 'the chip' });
    await open(other.id);
    assert.equal(await a.$('#pending-attachments'), null, 'the other channel has no attachment waiting');
    await a.fill('#msg-input', 'text only over here');
    await a.press('#msg-input', 'Enter');
    await waitFor(async () => (await stack.rpc('message.list', { channel_id: other.id, limit: 10 })).length === 1, { message: 'the text sent' });
    const [plain] = await stack.rpc('message.list', { channel_id: other.id, limit: 10 });
    assert.deepEqual(plain.attachments ?? [], [], 'sent without the file');
    await open(channel.id);
    assert.deepEqual(await a.$$eval('#pending-attachments .attachment-chip-name', (els) => els.map((e) => e.textContent)), ['for-actions.txt']);
    await a.click('#send-btn');
    await waitFor(async () => (await a.textContent('#messages-container')).includes('for-actions.txt') && !(await a.$('#pending-attachments')),
      { message: 'sent here with the file' });
    // A reply's file does not move to another thread opened from the first.
    const [first, second] = [await post(bob, 'thread one'), await post(bob, 'thread two')];
    await waitFor(async () => (await a.$(row(second.id))) !== null, { message: 'the parents' });
    await a.evaluate((id) => window.openThread(id), first.id);
    const threadChooser = a.waitForEvent('filechooser');
    await a.click('#thread-panel [title="Attach file"]');
    await (await threadChooser).setFiles([{ name: 'for-thread-one.txt', mimeType: 'text/plain', buffer: Buffer.from('one') }]);
    await waitFor(async () => (await a.$$('#pending-attachments-thread .attachment-chip:not(.uploading)')).length === 1, { message: 'the reply chip' });
    await a.evaluate((id) => window.openThread(id), second.id);
    await waitFor(() => a.evaluate((id) => window.state.threadParent?.id === id, second.id), { message: 'thread two open' });
    assert.equal(await a.$('#pending-attachments-thread'), null, 'no file waiting for thread two');
    assert.deepEqual(a.errors, []);
  });

  it('finds messages with Ctrl+K and completes mentions', async () => {
    const word = `needle${Date.now()}`;
    await post(bob, `a message with ${word}`);
    const [a] = await both();
    await a.keyboard.press('Control+k');
    await a.fill('#search-modal .search-field', word);
    await waitFor(async () => (await a.$$('#search-modal .result-card')).length === 1, { message: 'one result' });
    assert.match(await a.textContent('#search-modal .result-card-head'), /Bob Brennan in #actions/);
    await a.fill('#search-modal .search-field', 'zzzz-nothing-matches');
    await waitFor(async () => /No results found\./.test(await a.textContent('#search-modal')), { message: 'no results' });
    await a.keyboard.press('Escape');
    assert.equal(await a.$('#search-modal'), null);

    await a.click('#msg-input');
    await a.keyboard.type('hi @bo');
    await waitFor(async () => (await a.$eval('#mention-popup', (el) => el.style.display)) !== 'none', { message: 'the mention list' });
    // Name or e-mail containing "bo", in the order of the user list; the first is active.
    assert.deepEqual(await a.$$eval('#mention-popup .mention-item', (els) => els.map((e) => [e.lastElementChild.textContent, e.classList.contains('active')])),
      [['Bob Brennan', true], ['Dave Dubois', false]]);
    await a.keyboard.press('Enter');
    assert.equal(await a.inputValue('#msg-input'), 'hi @Bob Brennan ');
    assert.equal(await a.$eval('#mention-popup', (el) => el.style.display), 'none');
    // An at sign inside a word opens nothing.
    await a.keyboard.type('mail a@b');
    assert.equal(await a.$eval('#mention-popup', (el) => el.style.display), 'none');
  });

  it('closes the emoji picker and the context menu on a click elsewhere; the emoji button toggles the picker', async () => {
    const msg = await post(alice, 'menus close');
    const [a] = await both();
    const picker = () => a.$eval('#emoji-picker', (el) => el.style.display);
    const emojiButton = '.fmt-btn[title="Emoji"] >> nth=0';
    await a.click(emojiButton);
    assert.equal(await picker(), 'block');
    await a.click(emojiButton);
    assert.equal(await picker(), 'none', 'the same button closes it');
    await a.click(emojiButton);
    await a.click('#emoji-search');
    assert.equal(await picker(), 'block', 'a click inside keeps it');
    await a.click('#messages-container');
    assert.equal(await picker(), 'none', 'a click elsewhere closes it');
    await act(a, msg.id, 'react');
    assert.equal(await picker(), 'block', 'a row\'s React button opens it');
    await a.click(row(msg.id), { button: 'right' });
    await a.waitForSelector('#ctx-menu');
    await a.click('#messages-container', { position: { x: 5, y: 5 } });
    assert.equal(await a.$('#ctx-menu'), null, 'the menu closes on a click elsewhere');
    assert.equal(await picker(), 'none');
  });

  it('closes the emoji picker before an overlay, and an overlay before the thread', async () => {
    const parent = await post(alice, 'escape order');
    const [a] = await both();
    await act(a, parent.id, 'thread');
    await a.click('[title="Keyboard shortcuts"]');
    await a.waitForSelector('#shortcuts-modal');
    assert.match(await a.textContent('#shortcuts-modal'), /Edit last message \(when input empty\)/);
    await a.evaluate(() => window.toggleEmojiPicker('main', { target: document.getElementById('send-btn') }));
    assert.equal(await a.$eval('#emoji-picker', (el) => el.style.display), 'block');
    await a.keyboard.press('Escape');
    assert.equal(await a.$eval('#emoji-picker', (el) => el.style.display), 'none');
    assert.ok(await a.$('#shortcuts-modal'));
    await a.keyboard.press('Escape');
    assert.equal(await a.$('#shortcuts-modal'), null);
    assert.notEqual(await a.$eval('#thread-panel', (el) => el.style.display), 'none');
    await a.keyboard.press('Escape');
    assert.equal(await a.$eval('#thread-panel', (el) => el.style.display), 'none');
  });
});
