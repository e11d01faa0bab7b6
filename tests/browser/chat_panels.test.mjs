// The chat client's side panels in Chromium against the whole local stack:
// canvases (list, menu, picker, cards, other tabs), channel creation,
// browsing and joining, the details panel's rights, leaving, direct messages
// with reuse and directory claims, the mention bell with desktop
// notifications, the profile popover, and the huddle wiring against a
// stand-in HuddleManager.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the side panel tests: ${skip}`);

const USER_KEY = 'olve-cordyl-user-id';

// Users of the front proxy's directory without a local record.
const DIRECTORY = [{ name: 'Frank Fisher', alias: 'frank', email: 'frank@corp.example' }];

async function openChat(browser, base, user, { hash = '', init = null, permissions = [] } = {}) {
  const context = await browser.newContext();
  if (permissions.length) await context.grantPermissions(permissions, { origin: base });
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, { [USER_KEY]: String(user.id) });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  page.on('dialog', (dialog) => dialog.accept());
  if (process.env.PANELS_DEBUG) page.on('console', (m) => console.log(`[page ${user.alias}] ${m.text()}`));
  // Every RPC the page makes, by method, in order.
  page.calls = [];
  page.on('request', (req) => {
    if (!req.url().endsWith('/rpc') || req.method() !== 'POST') return;
    try {
      const body = JSON.parse(req.postData());
      page.calls.push({ method: body.method, params: body.params });
    } catch {
      // not JSON: not ours
    }
  });
  await page.goto(`${base}/${hash}`);
  await waitFor(() => page.evaluate(() => {
    const view = document.getElementById('channel-view');
    const box = document.getElementById('messages-container');
    return view && view.style.display !== 'none' && box && box.children.length > 0;
  }), { timeout: 15000, message: 'the channel view with its feed' });
  return page;
}

const callsOf = (page, method) => page.calls.filter((c) => c.method === method);
const bodyText = (page) => page.textContent('body');
const toastShown = (page, text) => waitFor(async () => (await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent))).includes(text),
  { message: `the toast "${text}"` });

async function closeAll(pages) {
  for (const p of pages) await p.context().close().catch(() => {});
}

describe('chat side panels on the local stack', { skip: skip || false }, () => {
  let stack;
  let browser;
  let dirFile;
  let alice;
  let bob;
  let carol;
  let dave;
  let workspace;
  let general;

  before(async () => {
    const dir = mkdtempSync('/tmp/olvdir');
    dirFile = path.join(dir, 'directory.json');
    writeFileSync(dirFile, JSON.stringify(DIRECTORY));
    stack = await startLocalStack({ backendArgs: ['--user-directory', dirFile] });
    browser = await launchChromium();
    const users = await stack.rpc('user.list');
    [alice, bob, carol, dave] = ['alice', 'bob', 'carol', 'dave'].map((a) => users.find((u) => u.alias === a));
    [workspace] = await stack.rpc('workspace.list');
    const channels = await stack.rpc('channel.list', { workspace_id: workspace.id });
    general = channels.find((c) => c.name === 'general');
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stack?.close();
    if (dirFile) rmSync(path.dirname(dirFile), { recursive: true, force: true });
  });

  describe('canvases', () => {
    it('creates, lists, opens, deletes and refreshes from another tab', async () => {
      const theirs = await stack.rpc('canvas.create', { workspace_id: workspace.id, title: '<b>Bob plan</b>', created_by: bob.id });
      const page = await openChat(browser, stack.base, alice);
      try {
        const row = (id) => `#canvas-list [data-canvas-id="${id}"]`;
        await page.waitForSelector(row(theirs.id));
        // Another user's canvas: person icon, escaped title, creator and time.
        assert.equal(await page.textContent(`${row(theirs.id)} .canvas-title`), '<b>Bob plan</b>');
        assert.equal(await page.textContent(`${row(theirs.id)} .canvas-meta`), 'Bob Brennan · just now');
        assert.ok(await page.$(`${row(theirs.id)} .bi-file-earmark-person`));

        // "New canvas" creates one, lists it first and opens it in a new tab.
        const opened = page.context().waitForEvent('page');
        await page.click('button[title="New canvas"]');
        const tab = await opened;
        const mine = callsOf(page, 'canvas.create')[0];
        assert.deepEqual(mine.params, { workspace_id: workspace.id, title: 'Untitled canvas', created_by: alice.id });
        await waitFor(() => /\/canvas\/\d+$/.test(tab.url()), { message: 'the canvas tab address' });
        const newId = Number(tab.url().split('/').pop());
        await tab.close();
        assert.equal(await page.$eval('#canvas-list .canvas-item', (el) => Number(el.dataset.canvasId)), newId);
        assert.equal(await page.textContent(`${row(newId)} .canvas-meta`), 'just now');

        // The menu: no Delete on another user's canvas; Delete on the own one.
        await page.click(row(theirs.id), { button: 'right' });
        assert.deepEqual(await page.$$eval('#canvas-ctx-menu .ctx-item', (els) => els.map((e) => e.textContent.trim())), ['Open', 'Copy link']);
        await page.mouse.click(5, 5);
        await waitFor(async () => !(await page.$('#canvas-ctx-menu')), { message: 'the menu to close' });
        await page.click(row(newId), { button: 'right' });
        await page.click('#canvas-ctx-menu [data-menu-action="delete"]');
        await toastShown(page, 'Canvas deleted');
        assert.equal(await page.$(row(newId)), null);

        // A change announced by another tab reloads the list.
        const other = await stack.rpc('canvas.create', { workspace_id: workspace.id, title: 'From elsewhere', created_by: bob.id });
        const second = await page.context().newPage();
        await second.goto(`${stack.base}/health`);
        await second.evaluate(() => new BroadcastChannel('olve-cordyl-canvas').postMessage({ type: 'canvas.changed' }));
        await page.waitForSelector(row(other.id));
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('inserts a canvas tag from the picker and shows cards with one preview per canvas', async () => {
      const canvas = await stack.rpc('canvas.create', { workspace_id: workspace.id, title: 'Quarterly goals', created_by: carol.id });
      const page = await openChat(browser, stack.base, bob);
      try {
        await page.fill('#msg-input', 'see ');
        await page.click('button[title="Insert canvas"]');
        assert.equal(await page.$eval('#canvas-picker-modal', (el) => el.style.display), 'flex');
        await page.fill('#canvas-picker-search', 'QUARTER');
        assert.deepEqual(await page.$$eval('#canvas-picker-list .canvas-picker-item', (els) => els.map((e) => e.textContent.trim())),
          ['Create new canvas', 'Quarterly goals']);
        await page.fill('#canvas-picker-search', 'nothing like it');
        assert.equal(await page.textContent('#canvas-picker-list .canvas-picker-empty'), 'No canvases found');
        await page.fill('#canvas-picker-search', '');
        await page.click(`#canvas-picker-list [data-picker-canvas-id="${canvas.id}"]`);
        assert.equal(await page.$eval('#canvas-picker-modal', (el) => el.style.display), 'none');
        assert.equal(await page.inputValue('#msg-input'), `see [canvas:${canvas.id}]`);
        assert.equal(await page.$eval('#send-btn', (b) => b.disabled), false);

        // "Create new canvas" from the thread composer's picker puts the new one there.
        await page.evaluate(() => window.showCanvasPicker('thread'));
        const opened = page.context().waitForEvent('page');
        await page.click('#canvas-picker-list [data-picker-create]');
        const tab = await opened;
        await waitFor(() => /\/canvas\/\d+$/.test(tab.url()), { message: 'the canvas tab address' });
        const created = Number(tab.url().split('/').pop());
        await tab.close();
        await waitFor(async () => (await page.inputValue('#thread-input')) === `[canvas:${created}]`, { message: 'the tag in the thread input' });

        // A backdrop click closes the picker.
        await page.click('button[title="Insert canvas"]');
        await page.mouse.click(3, 3);
        assert.equal(await page.$eval('#canvas-picker-modal', (el) => el.style.display), 'none');

        // Cards: the preview's title and subtitle, asked for once per canvas.
        await page.click('#send-btn');
        await stack.rpc('message.send', { channel_id: general.id, user_id: carol.id, content: `again [canvas:${canvas.id}]` });
        await waitFor(async () => (await page.$$eval('.canvas-card-title', (els) => els.filter((e) => e.textContent === 'Quarterly goals').length)) === 2,
          { message: 'two hydrated cards' });
        assert.equal(await page.textContent('.canvas-card-sub'), 'Carol Castillo · just now');
        assert.equal(callsOf(page, 'canvas.get_preview').filter((c) => c.params.id === canvas.id).length, 1);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('channels', () => {
    it('creates a channel from a typed name, lower case with one hyphen per gap', async () => {
      const page = await openChat(browser, stack.base, alice);
      try {
        await page.click('button[title="Create channel"]');
        await page.waitForSelector('#create-ch-modal');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'create-ch-name');
        await page.fill('#create-ch-modal input[placeholder="e.g. project-updates"]', 'Project   Updates');
        await page.fill('#create-ch-modal input[placeholder="What is this channel about?"]', '  weekly notes  ');
        await page.click('#create-ch-modal button:has-text("Create")');
        await toastShown(page, 'Channel #project-updates');
        assert.equal(await page.$('#create-ch-modal'), null);
        const created = callsOf(page, 'channel.create').pop().params;
        assert.deepEqual(created, {
          workspace_id: workspace.id, name: 'project-updates', description: 'weekly notes', kind: 'channel',
          is_private: false, created_by: alice.id,
        });
        assert.match(await page.textContent('#ch-header-name'), /project-updates/);
        assert.equal(await page.$$eval('#channels-list .channel-item', (els) => els.filter((e) => e.textContent.trim() === 'project-updates').length), 1);

        // A name the backend refuses shows its reason; a blank one does nothing.
        await page.click('button[title="Create channel"]');
        await page.fill('#create-ch-name', 'bad!name');
        await page.click('#create-ch-modal button:has-text("Create")');
        await waitFor(async () => (await page.$$eval('.toast.error', (ts) => ts.map((t) => t.textContent))).some((t) => t.startsWith('Error: ')),
          { message: 'the error toast' });
        const before = callsOf(page, 'channel.create').length;
        await page.fill('#create-ch-name', '   ');
        await page.click('#create-ch-modal button:has-text("Create")');
        assert.equal(callsOf(page, 'channel.create').length, before);
        await page.click('#create-ch-modal button:has-text("Cancel")');
        assert.equal(await page.$('#create-ch-modal'), null);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('browses public channels and joins one', async () => {
      const design = await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'design', description: 'Shapes & <colours>', kind: 'channel', created_by: bob.id });
      await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'secret', kind: 'channel', is_private: true, created_by: bob.id });
      const page = await openChat(browser, stack.base, dave);
      try {
        await page.click('button[title="Browse channels"]');
        await page.waitForSelector('#browse-modal .browse-row');
        const rows = await page.$$eval('#browse-modal .browse-row', (els) => els.map((e) => [e.querySelector('.list-row-title').textContent, e.querySelector('button').textContent, e.querySelector('button').disabled]));
        assert.deepEqual(rows.find((r) => r[0] === '# general').slice(1), ['Joined', true]);
        assert.deepEqual(rows.find((r) => r[0] === '# design').slice(1), ['Join', false]);
        assert.equal(rows.some((r) => r[0] === '# secret'), false);
        assert.match(await page.textContent(`#browse-modal [data-channel-id="${design.id}"]`), /Shapes & <colours>/);
        await page.click(`#browse-modal [data-channel-id="${design.id}"] button`);
        await toastShown(page, 'Joined #design');
        assert.equal(await page.textContent(`#browse-modal [data-channel-id="${design.id}"] button`), 'Joined');
        await page.waitForSelector(`#channels-list [data-channel-id="${design.id}"]`);
        assert.deepEqual(callsOf(page, 'channel.member.add').pop().params, { channel_id: design.id, user_id: dave.id });
        // Browsing again while the dialog is open closes it.
        await page.evaluate(() => window.browseChannels());
        assert.equal(await page.$('#browse-modal'), null);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('gives the details panel its rights per channel kind, removes members and leaves', async () => {
      const privateRoom = await stack.rpc('channel.create', {
        workspace_id: workspace.id, name: 'private-room', kind: 'channel', is_private: true, created_by: carol.id,
        members: [alice.id, bob.id],
      });
      const dm = await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'Carol and Dave', kind: 'dm', created_by: carol.id, members: [dave.id] });
      const page = await openChat(browser, stack.base, carol);
      try {
        const panel = async (channelId) => {
          await page.evaluate((id) => window.showChannelDetailsPanel(id), channelId);
          await page.waitForSelector('#channel-details-overlay');
          return page.$$eval('#channel-details-overlay .member-row', (rows) => rows.map((r) => [Number(r.dataset.userId), !!r.querySelector('.member-remove')]))
            .then(async (members) => ({
              members,
              buttons: await page.$$eval('#channel-details-overlay .modal-footer button', (bs) => bs.map((b) => b.textContent.trim())),
              summary: await page.textContent('#channel-details-overlay .details-summary'),
            }));
        };
        const cases = [
          [general.id, 'Public channel · 4 members', (id) => false, ['Add people', 'Leave', 'Close']],
          [privateRoom.id, 'Private channel · 3 members', (id) => id !== carol.id, ['Add people', 'Leave', 'Close']],
          [dm.id, 'Direct message', () => false, ['Close']],
        ];
        for (const [id, summary, removable, buttons] of cases) {
          const seen = await panel(id);
          assert.equal(seen.summary, summary, `summary of ${id}`);
          assert.deepEqual(seen.buttons, buttons, `buttons of ${id}`);
          for (const [userId, hasRemove] of seen.members) assert.equal(hasRemove, removable(userId), `remove button of ${userId} in ${id}`);
        }
        // A backdrop click closes the panel.
        await page.mouse.click(3, 3);
        assert.equal(await page.$('#channel-details-overlay'), null);

        // Removing bob from the private room.
        await panel(privateRoom.id);
        await page.click(`#channel-details-overlay .member-row[data-user-id="${bob.id}"] .member-remove`);
        await toastShown(page, 'Removed');
        await waitFor(async () => !(await page.$(`#channel-details-overlay .member-row[data-user-id="${bob.id}"]`)), { message: 'bob gone from the panel' });
        const members = (await stack.rpc('channel.member.list', { channel_id: privateRoom.id })).map((m) => m.user_id);
        assert.deepEqual(members.sort(), [alice.id, carol.id].sort());
        await page.click('#channel-details-overlay button:has-text("Close")');

        // Leaving the room being viewed: gone from the sidebar, another channel shown.
        await page.click(`#channels-list [data-channel-id="${privateRoom.id}"]`);
        await waitFor(async () => /private-room/.test(await page.textContent('#ch-header-name')), { message: 'the room selected' });
        await page.click('#ch-header-name');
        await page.click('#channel-details-overlay button:has-text("Leave")');
        await toastShown(page, 'Left #private-room');
        assert.equal(await page.$(`#channels-list [data-channel-id="${privateRoom.id}"]`), null);
        assert.equal(await page.$('#channel-details-overlay'), null);
        assert.doesNotMatch(await page.textContent('#ch-header-name'), /private-room/);
        const toasts = await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent));
        assert.equal(toasts.includes('You were removed from this channel'), false);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('adds people and keeps the member count and dialog current', async () => {
      const room = await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'add-room', kind: 'channel', is_private: true, created_by: bob.id });
      const page = await openChat(browser, stack.base, bob, { hash: `#/${workspace.id}/${room.id}` });
      try {
        await waitFor(async () => (await page.textContent('#member-count')) === '1', { message: 'member count 1' });
        await page.click('#ch-header-name');
        await page.click('#channel-details-overlay button:has-text("Add people")');
        await page.waitForSelector('#add-people-modal .people-row');
        await page.fill('#add-people-modal .people-search', 'car');
        const visible = await page.$$eval('#add-people-modal .people-row', (rows) => rows.filter((r) => r.style.display !== 'none').map((r) => r.querySelector('.list-row-title').textContent));
        assert.deepEqual(visible, ['Carol Castillo']);
        await page.click('#add-people-modal .people-row:not([style*="none"]) button');
        await toastShown(page, 'Added to #add-room');
        assert.equal(await page.textContent('#add-people-modal .people-row:not([style*="none"]) button'), 'Added');
        await waitFor(async () => (await page.textContent('#member-count')) === '2', { message: 'member count 2' });
        const add = callsOf(page, 'channel.member.add').pop().params;
        assert.deepEqual(add, { channel_id: room.id, user_id: carol.id, role: 'member', caller_id: bob.id });

        // The members dialog redraws when someone leaves.
        await page.click('#add-people-modal .modal-close');
        await page.click('#channel-details-overlay .modal-close');
        await page.click('#members-btn');
        await page.waitForSelector('#members-modal .member-row');
        assert.match(await page.textContent('#members-modal .modal-header'), /Members of #add-room/);
        assert.equal((await page.$$('#members-modal .member-row')).length, 2);
        await stack.rpc('channel.member.remove', { channel_id: room.id, user_id: carol.id, caller_id: carol.id });
        await waitFor(async () => (await page.$$('#members-modal .member-row')).length === 1, { message: 'the dialog redrawn' });
        await waitFor(async () => (await page.textContent('#member-count')) === '1', { message: 'member count back to 1' });
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('direct messages', () => {
    it('creates a DM with both members from the To list, then reuses it', async () => {
      const page = await openChat(browser, stack.base, dave);
      try {
        await page.click('button[title="New direct message"]');
        await page.waitForSelector('#new-dm-modal #dm-suggestions .dm-suggestion');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'dm-to-input');
        await page.fill('#dm-to-input', 'a');
        const names = await page.$$eval('#dm-suggestions .dm-suggestion', (els) => els.map((e) => e.textContent.trim()));
        assert.ok(!names.includes('Dave Dubois'), 'the user is not offered');
        assert.equal(await page.$eval('#dm-suggestions .dm-suggestion', (e) => e.classList.contains('active')), true);
        await page.fill('#dm-to-input', 'zzz');
        assert.equal(await page.$eval('#dm-suggestions', (e) => e.style.display), 'none');
        await page.fill('#dm-to-input', 'al');
        await page.press('#dm-to-input', 'ArrowUp');
        await page.press('#dm-to-input', 'Enter');
        assert.equal(await page.$('#new-dm-modal'), null);
        await waitFor(async () => (await page.textContent('#ch-header-name')) === 'Alice Andersen', { message: 'the new DM selected' });
        assert.equal(await page.getAttribute('#msg-input', 'placeholder'), 'Message Alice Andersen');
        const created = callsOf(page, 'channel.create').pop().params;
        assert.deepEqual(created, { workspace_id: workspace.id, name: 'Alice Andersen', kind: 'dm', is_private: true, created_by: dave.id });
        const dmId = await page.evaluate(() => window.state.currentChannel.id);
        const members = (await stack.rpc('channel.member.list', { channel_id: dmId })).map((m) => m.user_id).sort();
        assert.deepEqual(members, [alice.id, dave.id].sort());

        // Picking alice again selects the listed DM without creating one.
        await page.click(`#channels-list [data-channel-id="${general.id}"]`);
        await page.click('button[title="New direct message"]');
        await page.waitForSelector('#dm-suggestions .dm-suggestion');
        await page.fill('#dm-to-input', 'alice');
        await page.hover('#dm-suggestions .dm-suggestion');
        await page.click('#dm-suggestions .dm-suggestion');
        await waitFor(async () => (await page.evaluate(() => window.state.currentChannel.id)) === dmId, { message: 'the DM selected again' });
        assert.equal(callsOf(page, 'channel.create').length, 1);
        assert.equal(await page.$$eval(`#dm-list .dm-item[data-channel-id="${dmId}"]`, (els) => els.length), 1);

        // A DM that exists but is not listed is found by the backend and listed once.
        const existing = await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'Bob Brennan', kind: 'dm', created_by: bob.id, members: [dave.id] });
        await page.waitForSelector(`#dm-list [data-channel-id="${existing.id}"]`);
        await page.evaluate((id) => {
          window.state.channels = window.state.channels.filter((c) => c.id !== id);
          delete window.state.dmPeers[id];
        }, existing.id);
        await page.evaluate((id) => window.startDm(id), bob.id);
        await waitFor(async () => (await page.evaluate(() => window.state.currentChannel.id)) === existing.id, { message: 'the existing DM selected' });
        assert.deepEqual(callsOf(page, 'channel.find_dm').pop().params, { user_a: dave.id, user_b: bob.id, workspace_id: workspace.id });
        assert.equal(callsOf(page, 'channel.create').length, 1);
        assert.equal(await page.evaluate((id) => window.state.channels.filter((c) => c.id === id).length, existing.id), 1);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('claims a directory user once, even when the directory still lists it', async () => {
      const page = await openChat(browser, stack.base, carol);
      try {
        const pickFrank = async () => {
          await page.click('button[title="New direct message"]');
          await page.waitForSelector('#dm-suggestions .dm-suggestion');
          await page.fill('#dm-to-input', 'frank');
          await page.press('#dm-to-input', 'Enter');
          await waitFor(async () => (await page.textContent('#ch-header-name')) === 'Frank Fisher', { message: 'the DM with Frank' });
        };
        await pickFrank();
        assert.deepEqual(callsOf(page, 'cordyl.users.claim_federated').map((c) => c.params), [{ username: 'frank' }]);
        const frank = (await stack.rpc('user.list')).find((u) => u.alias === 'frank');
        assert.ok(frank, 'the claim created the local user');
        const dmId = await page.evaluate(() => window.state.currentChannel.id);
        assert.deepEqual((await stack.rpc('channel.member.list', { channel_id: dmId })).map((m) => m.user_id).sort(), [carol.id, frank.id].sort());

        // The directory answer still offering Frank as not local: no second claim.
        await page.route('**/rpc', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.method !== 'cordyl.users.available') return route.continue();
          const response = await route.fetch();
          const json = await response.json();
          json.result.users = json.result.users.filter((u) => u.alias !== 'frank')
            .concat([{ id: null, name: 'Frank Fisher', alias: 'frank', email: 'frank@corp.example', local: false }]);
          return route.fulfill({ response, json });
        });
        await page.click(`#channels-list [data-channel-id="${general.id}"]`);
        await pickFrank();
        assert.equal(callsOf(page, 'cordyl.users.claim_federated').length, 1);
        assert.equal(await page.evaluate(() => window.state.currentChannel.id), dmId);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('mentions', () => {
    // Records every desktop notification and lets the test say whether the page is hidden.
    const notificationProbe = () => {
      window.__notes = [];
      window.__hidden = true;
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (window.__hidden ? 'hidden' : 'visible') });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
      const Real = window.Notification;
      class Recorded extends Real {
        constructor(title, options) {
          super(title, options);
          window.__notes.push({ title, body: options.body, tag: options.tag });
          window.__noteObjects = (window.__noteObjects || []).concat([this]);
        }
      }
      window.Notification = Recorded;
    };

    it('counts mentions on the bell and notifies only for new ones while hidden', async () => {
      // Unread before the page opens, hidden from the start: the first poll counts it and stays silent.
      await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: '@alice before you came' });
      const unread = String((await stack.rpc('mention.list', { user_id: alice.id, unread_only: true })).length);
      const room = await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'mention-room', kind: 'channel', created_by: bob.id, members: [alice.id] });
      const page = await openChat(browser, stack.base, alice, { init: notificationProbe, permissions: ['notifications'] });
      try {
        const badge = () => page.$eval('#notif-badge', (b) => (b.style.display === 'none' ? '' : b.textContent));
        await waitFor(async () => (await badge()) === unread, { message: `the first poll's badge of ${unread}` });
        assert.deepEqual(callsOf(page, 'mention.list')[0].params, { user_id: alice.id, unread_only: true });
        assert.equal(await page.evaluate(() => window.__notes.length), 0);
        await page.evaluate(() => { window.__hidden = false; });
        await stack.rpc('mention.mark_read', { user_id: alice.id });
        await page.evaluate(() => window.pollNotifications());
        // Another poll (the page's own reads come back as events) may be the newest one.
        await waitFor(async () => (await badge()) === '', { message: 'the badge emptied' });

        // Visible: the badge counts, no notification.
        await stack.rpc('message.send', { channel_id: general.id, user_id: bob.id, content: '@alice visible one' });
        await waitFor(async () => (await badge()) === '1', { message: 'badge 1' });
        // Hidden: one notification per new mention, with sender, channel and text.
        await page.evaluate(() => { window.__hidden = true; });
        await stack.rpc('message.send', { channel_id: room.id, user_id: bob.id, content: '@alice <b>hidden</b> one' });
        await waitFor(async () => (await badge()) === '2', { message: 'badge 2' });
        await waitFor(async () => (await page.evaluate(() => window.__notes.length)) === 1, { message: 'one notification' });
        await page.evaluate(() => window.pollNotifications());
        const notes = await page.evaluate(() => window.__notes);
        const [newest] = await stack.rpc('mention.list', { user_id: alice.id, unread_only: true });
        assert.deepEqual(notes, [{ title: 'Bob Brennan in #mention-room', body: '@alice <b>hidden</b> one', tag: `mention-${newest.id}` }]);
        await page.evaluate(() => { window.__hidden = false; });
        // Clicking the notification shows its channel.
        await page.evaluate(() => window.__noteObjects[0].onclick());
        await waitFor(async () => /mention-room/.test(await page.textContent('#ch-header-name')), { message: 'the mention\'s channel' });
        await page.click(`#channels-list [data-channel-id="${general.id}"]`);

        // The dropdown: escaped entries; opening one marks it read and selects its channel.
        await page.click('#notif-btn');
        await page.waitForSelector('#notif-dropdown .notif-item');
        const titles = await page.$$eval('#notif-dropdown .notif-item-title', (els) => els.map((e) => e.textContent));
        assert.deepEqual(titles, ['Bob Brennan mentioned you', 'Bob Brennan mentioned you']);
        assert.equal(await page.textContent('#notif-dropdown .notif-item .notif-item-text'), '@alice <b>hidden</b> one');
        await page.click('#notif-dropdown .notif-item');
        await waitFor(async () => (await badge()) === '1', { message: 'badge back to 1' });
        assert.equal(await page.$('#notif-dropdown'), null);
        await waitFor(async () => /mention-room/.test(await page.textContent('#ch-header-name')), { message: 'the entry\'s channel' });
        assert.deepEqual(callsOf(page, 'mention.mark_read')[0].params, { mention_id: newest.id });

        // A click elsewhere closes it; "Mark all as read" empties it.
        await page.click('#notif-btn');
        await page.click('#messages-container');
        assert.equal(await page.$('#notif-dropdown'), null);
        await page.click('#notif-btn');
        await page.click('#notif-dropdown .notif-mark-all');
        await waitFor(async () => (await badge()) === '', { message: 'badge hidden' });
        await page.click('#notif-btn');
        assert.equal(await page.textContent('#notif-dropdown'), 'No new notifications');
        await page.click('#notif-btn');

        // Past 99 the badge says "99+".
        await page.route('**/rpc', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.method !== 'mention.list') return route.continue();
          const result = Array.from({ length: 120 }, (_, i) => ({ id: 100000 + i, sender_name: 'Bob Brennan', content: 'many', created_at: '' }));
          return route.fulfill({ json: { jsonrpc: '2.0', id: 1, result } });
        });
        await page.evaluate(() => window.pollNotifications());
        await waitFor(async () => (await badge()) === '99+', { message: 'the badge at 99+' });
        await page.unroute('**/rpc');
        await page.evaluate(() => window.pollNotifications());
        // Another poll (the page's own reads come back as events) may be the newest one.
        await waitFor(async () => (await badge()) === '', { message: 'the badge emptied' });
        assert.equal(await page.evaluate(() => window.__notes.length), 1);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('profile popover', () => {
    it('opens from an author name with presence and details, and starts a DM', async () => {
      await stack.rpc('user.update', { id: carol.id, status_text: 'On <call>' });
      await stack.rpc('message.send', { channel_id: general.id, user_id: carol.id, content: 'profile check' });
      const page = await openChat(browser, stack.base, bob);
      try {
        const author = `#messages-container .message .msg-author[data-user-id="${carol.id}"]`;
        await page.click(author);
        await page.waitForSelector('#user-profile-popover');
        const text = await page.textContent('#user-profile-popover');
        for (const part of ['Carol Castillo', 'carol@example.com', 'carol', '"On <call>"', 'Send DM', 'Close']) {
          assert.ok(text.includes(part), `the popover shows ${part}`);
        }
        const box = await page.$eval('#user-profile-popover', (p) => p.getBoundingClientRect().left);
        assert.ok(box >= 8);
        // A press outside closes it.
        await page.mouse.click(600, 5);
        assert.equal(await page.$('#user-profile-popover'), null);
        await page.click(author);
        await page.click('#user-profile-popover button:has-text("Send DM")');
        await waitFor(async () => (await page.textContent('#ch-header-name')) === 'Carol Castillo', { message: 'the DM with Carol' });
        // The own profile offers no DM.
        await page.evaluate((id) => window.showUserProfilePopover(id, document.getElementById('notif-btn')), bob.id);
        assert.doesNotMatch(await page.textContent('#user-profile-popover'), /Send DM/);
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });
  });

  describe('huddles', () => {
    // A stand-in HuddleManager: joining posts a huddle anchor through the
    // page's rpc and keeps the room in a window-level store the test drives.
    const standIn = () => {
      const store = { active: {}, failJoin: null, onChange: null, calls: [], state: { active: false, room: null, participants: [], muted: false } };
      window.__huddle = store;
      const emit = () => store.onChange && store.onChange(store.state);
      store.emit = (next) => {
        store.state = { ...store.state, ...next };
        emit();
      };
      window.HuddleManager = {
        getState: () => store.state,
        async joinHuddle(channelId) {
          store.calls.push(['join', channelId]);
          if (store.failJoin) throw new Error(store.failJoin);
          const me = window.state.currentUser;
          const anchor = await window.rpc('message.send', { channel_id: channelId, user_id: me.id, content: `${me.name} started a huddle`, kind: 'huddle_start' });
          const record = { channel_id: channelId, thread_message_id: anchor.id, participant_count: 1 };
          store.active[channelId] = record;
          store.emit({ active: true, room: { channel_id: channelId }, participants: [{ user_name: me.name, speaking: false, muted: false }] });
          return record;
        },
        async leaveHuddle() {
          store.calls.push(['leave']);
          if (store.state.room) delete store.active[store.state.room.channel_id];
          store.emit({ active: false, room: null, participants: [] });
        },
        async toggleMute() {
          store.calls.push(['mute']);
          store.emit({ muted: !store.state.muted });
        },
        async list(channelId) {
          return store.active[channelId] ? [store.active[channelId]] : [];
        },
        setOnStateChange(cb) { store.onChange = cb; },
        handleWsEvent(event) { store.calls.push(['event', event.type]); },
      };
    };

    it('starts, draws the bar, mutes, leaves and reports failures through the manager', async () => {
      const room = await stack.rpc('channel.create', { workspace_id: workspace.id, name: 'huddle-room', kind: 'channel', created_by: alice.id, members: [bob.id] });
      const page = await openChat(browser, stack.base, alice, { init: standIn, hash: `#/${workspace.id}/${room.id}` });
      try {
        const bar = () => page.$eval('#huddle-bar', (b) => b.style.display !== 'none');
        assert.equal(await bar(), false);
        assert.equal(await page.textContent('#huddle-btn-label'), 'Huddle');

        // A failed join: its toast, and nothing else.
        await page.evaluate(() => { window.__huddle.failJoin = 'no media server'; });
        await page.click('#huddle-btn');
        await toastShown(page, 'Failed to start huddle: no media server');
        assert.equal(await bar(), false);
        await page.evaluate(() => { window.__huddle.failJoin = null; });

        // Joining: bar, header button, anchor card with Leave, sidebar indicator.
        await page.click('#huddle-btn');
        await waitFor(bar, { message: 'the huddle bar' });
        assert.equal(await page.textContent('#huddle-btn-label'), 'In huddle');
        assert.match(await page.getAttribute('#huddle-btn', 'class'), /\bactive\b/);
        assert.equal(await page.textContent('#huddle-bar-title'), 'Huddle in #huddle-room');
        await page.waitForSelector('#messages-container .huddle-card');
        assert.equal(await page.textContent('#messages-container .huddle-card .huddle-card-title'), 'Alice Andersen started a huddle');
        await waitFor(async () => (await page.textContent('#messages-container .huddle-card [data-huddle-action="toggle"]')) === 'Leave', { message: 'Leave on the card' });
        await page.waitForSelector(`#channels-list [data-channel-id="${room.id}"] .huddle-indicator`);

        // State changes redraw the bar.
        await page.evaluate(() => window.__huddle.emit({ participants: [
          { user_name: 'Alice Andersen', speaking: true, muted: false }, { user_name: 'Bob Brennan', speaking: false, muted: true }] }));
        const avatars = await page.$$eval('#huddle-participants .huddle-avatar', (els) => els.map((e) => [e.title, e.className]));
        assert.deepEqual(avatars, [['Alice Andersen (speaking)', 'huddle-avatar speaking'], ['Bob Brennan', 'huddle-avatar muted']]);
        await page.click('#huddle-mute-btn');
        await waitFor(async () => /\bmuted\b/.test(await page.getAttribute('#huddle-mute-btn', 'class')), { message: 'the mute button marked' });
        assert.ok(await page.$('#huddle-mute-btn .bi-mic-mute-fill'));

        // Leaving from the card: bar gone, indicator gone, the card follows.
        await page.click('#messages-container .huddle-card [data-huddle-action="toggle"]');
        await waitFor(async () => !(await bar()), { message: 'the bar hidden' });
        assert.equal(await page.textContent('#huddle-btn-label'), 'Huddle');
        await waitFor(async () => !(await page.$(`#channels-list [data-channel-id="${room.id}"] .huddle-indicator`)), { message: 'the indicator gone' });
        assert.equal(await page.$('#messages-container .huddle-card [data-huddle-action="toggle"]'), null);
        assert.deepEqual(await page.evaluate(() => window.__huddle.calls.map((c) => c[0])), ['join', 'join', 'mute', 'leave']);

        // A huddle in another channel lights its indicator; clicking it selects the channel and joins.
        await page.evaluate((id) => { window.__huddle.active[id] = { channel_id: id, thread_message_id: 0, participant_count: 3 }; }, general.id);
        await page.evaluate((id) => window.refreshChannelHuddleIndicator(id), general.id);
        const indicator = `#channels-list [data-channel-id="${general.id}"] .huddle-indicator`;
        assert.equal(await page.getAttribute(indicator, 'title'), 'Click to join active huddle (3 participant(s))');
        await page.click(indicator);
        await waitFor(async () => (await page.evaluate(() => window.__huddle.calls.filter((c) => c[0] === 'join').length)) === 3, { message: 'the join from the sidebar' });
        assert.equal(await page.evaluate(() => window.state.currentChannel.id), general.id);
        await page.evaluate(() => window.huddleLeave());
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });

    it('says "Huddle feature not loaded" without a manager', async () => {
      const page = await openChat(browser, stack.base, bob);
      try {
        await page.click('#huddle-btn');
        await toastShown(page, 'Huddle feature not loaded');
        assert.equal(await page.$eval('.toast.error', (t) => t.textContent), 'Huddle feature not loaded');
        await page.evaluate(() => Promise.all([window.huddleLeave(), window.huddleToggleMute()]));
        assert.equal(await page.$eval('#huddle-bar', (b) => b.style.display), 'none');
        assert.deepEqual(page.errors, []);
      } finally {
        await closeAll([page]);
      }
    });
  });
});
