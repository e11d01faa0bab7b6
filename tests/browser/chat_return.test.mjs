// Coming back to a channel in Chromium against the whole local stack: the
// rows of the channel left last are put back only while they still show
// what its messages are. Whatever changed while the reader was elsewhere
// (a new message, a reaction, an edit, a deletion, the channel's name), or changed in a way the
// rows were not redrawn as new (an edit seen while there), shows on return.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { channelOfAliceAndBob, launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the channel return tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';

describe('coming back to a channel', { skip: skip || false }, () => {
  let stack;
  let browser;
  let page;
  let alice;
  let bob;
  let workspace;
  let channel;
  let other;
  const errors = [];

  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
    ({ alice, bob, workspace, channel } = await channelOfAliceAndBob(stack, 'back'));
    ({ channel: other } = await channelOfAliceAndBob(stack, 'elsewhere'));
    for (let i = 1; i <= 30; i += 1) {
      await stack.rpc('message.send', { channel_id: channel.id, user_id: i % 3 ? bob.id : alice.id, content: `note ${i}` });
    }
    await stack.rpc('message.send', { channel_id: other.id, user_id: bob.id, content: 'over here' });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    await context.addInitScript(([k, v]) => localStorage.setItem(k, v), [USER_KEY, String(alice.id)]);
    page = await context.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(`${stack.base}/#/${workspace.id}/${channel.id}`);
    await waitFor(() => page.evaluate(() => window.state.messages.length === 30 && !!window.state.ws
      && window.state.ws.readyState === WebSocket.OPEN), { timeout: 15000, message: 'the feed and the socket' });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stack?.close();
  });

  const open = async (target, count) => {
    await page.evaluate((id) => window.selectChannel(id), target.id);
    await waitFor(() => page.evaluate(([id, n]) => window.state.currentChannel?.id === id
      && document.querySelectorAll('#messages-container .message[data-msg-id]').length === n, [target.id, count]),
    { timeout: 10000, message: `channel ${target.name} drawn` });
  };
  const newest = () => page.evaluate(() => window.state.messages[window.state.messages.length - 1]);
  const rowText = (id) => page.$eval(`#messages-container .message[data-msg-id="${id}"] .msg-text`, (el) => el.textContent.trim());
  const rowHtml = (id) => page.$eval(`#messages-container .message[data-msg-id="${id}"]`, (el) => el.outerHTML);
  // Rows the page drew before carry a mark; drawn anew, they do not.
  const markRows = () => page.evaluate(() => {
    document.querySelectorAll('#messages-container .message[data-msg-id]').forEach((row) => { row.__drawnBefore = true; });
  });
  const rowsKept = () => page.evaluate(() => [...document.querySelectorAll('#messages-container .message[data-msg-id]')]
    .every((row) => row.__drawnBefore === true));

  it('puts the rows back when nothing changed, as they were', async () => {
    const id = (await newest()).id;
    const before = await rowHtml(id);
    await markRows();
    await open(other, 1);
    await open(channel, 30);
    assert.equal(await rowsKept(), true);
    assert.equal(await rowHtml(id), before);
  });

  // [what changed, the change while the reader is elsewhere, the row count on return, what shows]
  const cases = [
    ['a new message', async () => stack.rpc('message.send', { channel_id: channel.id, user_id: bob.id, content: 'while away' }),
      31, async () => assert.equal(await rowText((await newest()).id), 'while away')],
    ['a reaction', async (msg) => stack.rpc('message.toggle_react', { message_id: msg.id, user_id: bob.id, emoji: '🎉' }),
      31, async (msg) => assert.match(await page.$eval(`#messages-container .message[data-msg-id="${msg.id}"] .msg-reactions`, (el) => el.textContent), /🎉\s*1/)],
    ['an edit', async (msg) => stack.rpc('message.update', { id: msg.id, content: 'edited away' }),
      31, async (msg) => assert.equal(await rowText(msg.id), 'edited away')],
    ['a deletion', async (msg) => stack.rpc('message.delete', { id: msg.id }),
      30, async (msg) => assert.equal(await page.$(`#messages-container .message[data-msg-id="${msg.id}"]`), null)],
    ['a new name of the channel', async () => stack.rpc('channel.update', { id: channel.id, name: 'back-renamed' }),
      30, async () => assert.equal(await page.getAttribute('#messages-container > .messages-inner', 'aria-label'), 'Messages in #back-renamed')],
  ];
  for (const [what, change, count, check] of cases) {
    it(`shows ${what} made while the reader was in another channel`, async () => {
      const msg = await newest();
      await markRows();
      await open(other, 1);
      await change(msg);
      await open(channel, count);
      await check(msg);
      assert.equal(await rowsKept(), false);
    });
  }

  it('draws anew rows that were changed in place while shown (an edit seen there)', async () => {
    const msg = await newest();
    await stack.rpc('message.update', { id: msg.id, content: 'edited here' });
    await waitFor(async () => (await rowText(msg.id)) === 'edited here', { timeout: 10000, message: 'the live edit' });
    await markRows();
    await open(other, 1);
    await open(channel, 30);
    assert.equal(await rowText(msg.id), 'edited here');
    assert.equal(await rowsKept(), false);
  });

  it('draws the channel when a change of it arrives while its messages are on their way', async () => {
    await open(other, 1);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const hold = async (route) => {
      if ((route.request().postData() || '').includes('"message.list"')) await held;
      await route.continue();
    };
    await page.route('**/rpc', hold);
    try {
      await page.evaluate((id) => { window.selectChannel(id); }, channel.id);
      await stack.rpc('channel.update', { id: channel.id, name: 'back-again' });
      await waitFor(() => page.evaluate(() => window.state.currentChannel?.name === 'back-again'),
        { timeout: 10000, message: 'the change of the viewed channel' });
      release();
      await waitFor(() => page.evaluate((id) => window.state.currentChannel?.id === id && window.state.messages.length > 0
        && window.state.messages.every((m) => m.channel_id === id)
        && document.querySelectorAll('#messages-container .message[data-msg-id]').length === window.state.messages.length, channel.id),
      { timeout: 10000, message: 'the channel drawn' });
    } finally {
      release();
      await page.unroute('**/rpc', hold);
    }
    const last = await newest();
    assert.equal(last.channel_id, channel.id);
  });

  it('raised no page error', () => {
    assert.deepEqual(errors, []);
  });
});
