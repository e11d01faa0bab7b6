// The admin dashboard in Chromium against the whole local stack (seeded
// reference backend, UI server, nginx): what an administrator sees and does
// on each tab, what reaches the backend, and how the page copes with odd
// answers and a backend that goes away.
//
//   OLVE_UI_BIN=build/olve_assistance_ui OLVE_SERVER_BIN=build/server/olve_assistance_server \
//     node --test tests/browser/dashboard.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchChromium, stackSkipReason, startLocalStack, waitFor } from './local_stack.mjs';

const skip = stackSkipReason();
if (skip) console.log(`# skipping the dashboard tests: ${skip}`);

let stack;
let browser;

// Markup that would run script if it reached the page unescaped.
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// One dashboard tab in a fresh browser context. Every /rpc call is recorded
// in `calls`; `answers` (method -> { result } or { error }, or a function of
// the request giving one) replaces the backend's answer for that method.
// Confirmation dialogs are accepted unless `confirmAnswer` says otherwise,
// and their texts land in `dialogs`. The diagram library (3 MB of script to
// parse on every load) is left out unless the test draws diagrams; the
// dashboard works without it. `clock` installs Playwright's fake clock.
async function openDashboard({ hash = '', storage = null, path = '/admin', diagrams = false, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  if (storage) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  if (clock) await page.clock.install();
  if (!diagrams) await page.route('**/static/js/mermaid.min.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  const s = { context, page, calls: [], answers: new Map(), dialogs: [], errors: [], confirmAnswer: true };
  page.on('pageerror', (err) => s.errors.push(err.message));
  page.on('dialog', async (dialog) => {
    s.dialogs.push(dialog.message());
    if (s.confirmAnswer) await dialog.accept();
    else await dialog.dismiss();
  });
  await page.route('**/rpc', async (route) => {
    let body = null;
    try {
      body = JSON.parse(route.request().postData() || 'null');
    } catch {
      body = null;
    }
    if (body && body.method) s.calls.push(body);
    const answer = body && s.answers.get(body.method);
    if (!answer) return route.continue();
    const payload = typeof answer === 'function' ? answer(body) : answer;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: body.id, ...payload }) });
  });
  await page.goto(`${stack.base}${path}${hash}`);
  await waitFor(() => page.evaluate(() => document.getElementById('stat-users').textContent !== '-'),
    { message: 'the first statistics' });
  s.close = () => context.close();
  s.callsOf = (method) => s.calls.filter((c) => c.method === method);
  return s;
}

const text = (page, selector) => page.evaluate((sel) => document.querySelector(sel)?.textContent.trim() ?? null, selector);

// Runs `action` with an empty toast corner and waits for a toast reading `want`.
async function expectToast(s, want, action) {
  await s.page.evaluate(() => document.getElementById('toast-container').replaceChildren());
  await action();
  const texts = () => s.page.evaluate(() => [...document.querySelectorAll('#toast-container .toast')]
    .map((t) => t.textContent.trim()));
  try {
    await waitFor(async () => (await texts()).includes(want), { message: `the toast "${want}"` });
  } catch (err) {
    err.message += `; toasts shown: ${JSON.stringify(await texts())}`;
    throw err;
  }
}

async function toastClass(s, want) {
  return s.page.evaluate((w) => [...document.querySelectorAll('#toast-container .toast')]
    .find((t) => t.textContent.trim() === w)?.className, want);
}

// Shown and done moving: a click during the slide-in can land on the backdrop.
async function modalShown(page, id) {
  await waitFor(() => page.evaluate((m) => {
    const modal = document.getElementById(m);
    return modal.classList.contains('show') && getComputedStyle(modal.querySelector('.modal-dialog')).transform === 'none'
      && getComputedStyle(modal).opacity === '1';
  }, id), { message: `${id} to show` });
}

async function modalHidden(page, id) {
  await waitFor(() => page.evaluate((m) => !document.getElementById(m).classList.contains('show')
    && getComputedStyle(document.getElementById(m)).display === 'none'
    && !document.querySelector('.modal-backdrop'), id), { message: `${id} to close` });
}

async function openTab(page, tab) {
  await page.click(`#main-tabs [data-tab="${tab}"]`);
}

const row = (page, tbody, hasText) => page.locator(`#${tbody} tr`, { hasText });

async function rowTexts(page, tbody) {
  return page.evaluate((id) => [...document.querySelectorAll(`#${id} tr`)].map((r) => r.textContent.trim()), tbody);
}

async function selectWorkspace(page, selectId, name) {
  await waitFor(() => page.evaluate(([sel, n]) => [...document.getElementById(sel).options].some((o) => o.text === n),
    [selectId, name]), { message: `${name} in ${selectId}` });
  await page.selectOption(`#${selectId}`, { label: name });
}

describe('admin dashboard', { skip: skip || false }, () => {
  before(async () => {
    stack = await startLocalStack();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await stack?.close();
  });

  describe('overview and statistics', () => {
    it('shows the backend\'s counts, health, uptime and newest records, and keeps them fresh', async () => {
      const s = await openDashboard();
      try {
        const { page } = s;
        const metrics = await stack.rpc('system.metrics');
        for (const name of ['workspaces', 'channels', 'users', 'messages', 'documents', 'groups']) {
          assert.equal(await text(page, `#stat-${name}`), String(metrics[name]), `stat-${name}`);
          assert.equal(await text(page, `#badge-${name}`), String(metrics[name]), `badge-${name}`);
        }
        assert.equal(await text(page, '#stat-health'), 'ok');
        assert.match(await text(page, '#stat-uptime'), /^\d+s$|^\d+m$/);
        assert.equal(await text(page, '#overview-uptime'), await text(page, '#stat-uptime'));
        assert.notEqual(await text(page, '#last-updated'), '-');
        const workspaces = await rowTexts(page, 'recent-workspaces');
        assert.equal(workspaces.length, 1);
        assert.ok(workspaces[0].startsWith('Olve Team'));
        assert.deepEqual((await rowTexts(page, 'recent-users')).slice(0, 2),
          ['Alice Andersenalice@example.com', 'Bob Brennanbob@example.com']);
        // The page's calls are numbered from 1, each with a number of its own.
        const ids = s.calls.map((c) => c.id);
        assert.equal(Math.min(...ids), 1);
        assert.equal(new Set(ids).size, ids.length);
        assert.equal(Math.max(...ids), ids.length);

        // Uptimes in their three forms, in the sidebar and on the card.
        for (const [secs, want] of [[59, '59s'], [60, '1m'], [3660, '1h 1m']]) {
          s.answers.set('rpc.health', { result: { status: 'ok', uptime_secs: secs } });
          await page.evaluate(() => window.refreshAll());
          assert.equal(await text(page, '#stat-uptime'), want);
          assert.equal(await text(page, '#overview-uptime'), want);
        }
        // Counts missing from the answer, and an unhealthy backend.
        s.answers.set('system.metrics', { result: { workspaces: 7 } });
        s.answers.set('rpc.health', { error: { code: -32603, message: 'down' } });
        await page.evaluate(() => window.refreshAll());
        assert.equal(await text(page, '#stat-workspaces'), '7');
        assert.equal(await text(page, '#stat-users'), '--');
        assert.equal(await text(page, '#badge-users'), '0');
        assert.equal(await text(page, '#stat-health'), 'error');
        assert.ok(await page.evaluate(() => document.getElementById('stat-health').classList.contains('c-red')));

        // Nothing in the tables is read as markup.
        s.answers.set('workspace.list', { result: [{ id: 1, name: HOSTILE, created_at: HOSTILE }] });
        s.answers.set('user.list', { result: [] });
        await page.evaluate(() => window.refreshAll());
        assert.deepEqual(await rowTexts(page, 'recent-workspaces'), [HOSTILE + HOSTILE]);
        assert.deepEqual(await rowTexts(page, 'recent-users'), ['No users']);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#recent-workspaces img').length), 0);
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });

    it('refreshes the visible tab every 10 seconds', async () => {
      const s = await openDashboard({ clock: true });
      try {
        const counts = () => [s.callsOf('system.metrics').length, s.callsOf('rpc.health').length];
        await waitFor(async () => (await s.page.evaluate(() => document.getElementById('stat-health').textContent)) === 'ok');
        const [metrics, health] = counts();
        await s.page.clock.runFor(9000);
        await s.page.waitForTimeout(300);
        assert.deepEqual(counts(), [metrics, health], 'nothing before 10 s');
        await s.page.clock.runFor(1000);
        await waitFor(() => s.callsOf('rpc.health').length === health + 1, { message: 'the refresh' });
        assert.equal(s.callsOf('system.metrics').length, metrics + 1);
        await s.page.clock.runFor(10000);
        await waitFor(() => s.callsOf('rpc.health').length === health + 2, { message: 'the next refresh' });
      } finally {
        await s.close();
      }
    });
  });

  describe('tabs', () => {
    it('switching shows one pane and one active button, sets the address and loads the tab', async () => {
      const s = await openDashboard();
      try {
        const { page } = s;
        const loads = {
          workspaces: 'workspace.list', channels: 'workspace.list', users: 'user.list', messages: 'workspace.list',
          documents: 'workspace.list', groups: 'group.list', 'api-docs': 'rpc.discover', overview: 'rpc.health',
        };
        for (const [tab, method] of Object.entries(loads)) {
          const before = s.callsOf(method).length;
          await openTab(page, tab);
          const shown = await page.evaluate(() => ({
            panes: [...document.querySelectorAll('.tab-pane.active')].map((p) => p.id),
            buttons: [...document.querySelectorAll('#main-tabs .active')].map((b) => b.dataset.tab),
            hash: window.location.hash,
          }));
          assert.deepEqual(shown, { panes: [`tab-${tab}`], buttons: [tab], hash: `#${tab}` });
          await waitFor(() => s.callsOf(method).length > before, { message: `${method} for ${tab}` });
        }
        // The API description loads on the first visit only.
        await openTab(page, 'api-docs');
        await page.waitForTimeout(300);
        assert.equal(s.callsOf('rpc.discover').length, 1);
      } finally {
        await s.close();
      }
    });

    for (const [hash, tab] of [['#groups', 'groups'], ['#users', 'users'], ['#no-such-tab', 'overview'], ['', 'overview']]) {
      it(`opened at "${hash}" it starts on ${tab}`, async () => {
        const s = await openDashboard({ hash });
        try {
          assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('.tab-pane.active')].map((p) => p.id)),
            [`tab-${tab}`]);
          assert.equal(await text(s.page, '#main-tabs .active'), await text(s.page, `#main-tabs [data-tab="${tab}"]`));
        } finally {
          await s.close();
        }
      });
    }
  });

  describe('workspaces', () => {
    it('creates, edits and deletes a workspace, escaping what the backend sends back', async () => {
      const s = await openDashboard({ hash: '#workspaces' });
      const { page } = s;
      const name = `Research ${HOSTILE}`;
      try {
        await page.click('#tab-workspaces [data-bs-target="#createWsModal"]');
        await modalShown(page, 'createWsModal');
        await expectToast(s, 'Name is required', () => page.click('#createWsModal .modal-footer .btn-primary'));
        assert.equal(await toastClass(s, 'Name is required'), 'toast toast-warning');
        assert.equal(s.callsOf('workspace.create').length, 0);

        await page.fill('#create-ws-name', name);
        await page.fill('#create-ws-desc', 'Lab <b>work</b>');
        const before = Number(await text(page, '#stat-workspaces'));
        await expectToast(s, 'Workspace created', () => page.click('#createWsModal .modal-footer .btn-primary'));
        assert.equal(await toastClass(s, 'Workspace created'), 'toast toast-success');
        await modalHidden(page, 'createWsModal');
        assert.deepEqual(s.callsOf('workspace.create').at(-1).params, { name, description: 'Lab <b>work</b>' });
        await waitFor(async () => (await row(page, 'ws-table', 'Research').count()) === 1);
        const cells = await row(page, 'ws-table', 'Research').locator('td').allTextContents();
        assert.match(cells[0], /^Research <img src=x onerror="window.__pwned=1">ID: \d+$/);
        assert.equal(cells[1], 'Lab <b>work</b>');
        await waitFor(async () => Number(await text(page, '#stat-workspaces')) === before + 1, { message: 'the count to grow' });

        // Edit: the dialog opens with the row's values.
        await row(page, 'ws-table', 'Research').locator('[data-action="edit"]').click();
        await modalShown(page, 'editWsModal');
        assert.equal(await page.inputValue('#edit-ws-name'), name);
        assert.equal(await page.inputValue('#edit-ws-desc'), 'Lab <b>work</b>');
        await page.fill('#edit-ws-name', 'Research Lab');
        // A failed write keeps the dialog open with the backend's message.
        s.answers.set('workspace.update', { error: { code: -32602, message: 'name taken' } });
        await expectToast(s, 'Error: name taken', () => page.click('#editWsModal .modal-footer .btn-primary'));
        assert.equal(await toastClass(s, 'Error: name taken'), 'toast toast-danger');
        assert.ok(await page.evaluate(() => document.getElementById('editWsModal').classList.contains('show')));
        s.answers.delete('workspace.update');
        await expectToast(s, 'Workspace updated', () => page.click('#editWsModal .modal-footer .btn-primary'));
        await waitFor(async () => (await row(page, 'ws-table', 'Research Lab').count()) === 1);

        // Delete asks first; declining sends nothing.
        s.confirmAnswer = false;
        await row(page, 'ws-table', 'Research Lab').locator('[data-action="delete"]').click();
        await page.waitForTimeout(200);
        assert.equal(s.callsOf('workspace.delete').length, 0);
        s.confirmAnswer = true;
        await expectToast(s, 'Workspace deleted',
          () => row(page, 'ws-table', 'Research Lab').locator('[data-action="delete"]').click());
        assert.deepEqual(s.dialogs, [
          'Delete this workspace? This will also delete all channels, messages, and documents in it.',
          'Delete this workspace? This will also delete all channels, messages, and documents in it.',
        ]);
        await waitFor(async () => (await row(page, 'ws-table', 'Research Lab').count()) === 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });

    it('shows "No workspaces yet" for an empty list and keeps the table when loading fails', async () => {
      const s = await openDashboard({ hash: '#workspaces' });
      try {
        const { page } = s;
        await waitFor(async () => (await row(page, 'ws-table', 'Olve Team').count()) === 1);
        s.answers.set('workspace.list', { error: { code: -32603, message: 'disk on fire' } });
        await expectToast(s, 'Failed to load workspaces: disk on fire', () => page.evaluate(() => window.refreshAll()));
        assert.equal(await row(page, 'ws-table', 'Olve Team').count(), 1);
        s.answers.set('workspace.list', { result: [] });
        await page.evaluate(() => window.refreshAll());
        assert.deepEqual(await rowTexts(page, 'ws-table'), ['No workspaces yet']);
      } finally {
        await s.close();
      }
    });
  });

  describe('channels', () => {
    it('needs a workspace, then creates, edits, archives and deletes a channel', async () => {
      const s = await openDashboard({ hash: '#channels' });
      const { page } = s;
      try {
        await waitFor(async () => (await rowTexts(page, 'ch-table'))[0] === 'Select a workspace first');
        await page.click('#tab-channels [data-bs-target="#createChModal"]');
        await modalShown(page, 'createChModal');
        await page.fill('#create-ch-name', 'ops');
        await expectToast(s, 'Select a workspace first', () => page.click('#createChModal .modal-footer .btn-primary'));
        assert.equal(s.callsOf('channel.create').length, 0);
        await page.click('#createChModal .btn-secondary');
        await modalHidden(page, 'createChModal');

        await selectWorkspace(page, 'ch-ws-select', 'Olve Team');
        await waitFor(async () => (await row(page, 'ch-table', '#general').count()) === 1);
        const ws = Number(await page.inputValue('#ch-ws-select'));

        await page.click('#tab-channels [data-bs-target="#createChModal"]');
        await modalShown(page, 'createChModal');
        await page.fill('#create-ch-name', '');
        await expectToast(s, 'Name is required', () => page.click('#createChModal .modal-footer .btn-primary'));
        await page.fill('#create-ch-name', 'ops-room');
        await page.fill('#create-ch-desc', 'Pager duty');
        await page.selectOption('#create-ch-kind', 'group');
        await page.check('#create-ch-private');
        await expectToast(s, 'Channel created', () => page.click('#createChModal .modal-footer .btn-primary'));
        assert.deepEqual(s.callsOf('channel.create').at(-1).params,
          { workspace_id: ws, name: 'ops-room', description: 'Pager duty', kind: 'group', is_private: true });
        const ops = row(page, 'ch-table', '#ops-room');
        await waitFor(async () => (await ops.count()) === 1);
        const stored = (await stack.rpc('channel.list', { workspace_id: ws })).find((c) => c.name === 'ops-room');
        assert.equal(await ops.locator('.badge-soft').first().textContent(), stored.kind);
        assert.equal(await ops.locator('.bi-lock').count(), 1);
        assert.equal(await row(page, 'ch-table', '#general').locator('.bi-globe').count(), 1);

        await ops.locator('[data-action="edit"]').click();
        await modalShown(page, 'editChModal');
        assert.equal(await page.inputValue('#edit-ch-name'), 'ops-room');
        await page.fill('#edit-ch-desc', 'Pager duty, all week');
        await expectToast(s, 'Channel updated', () => page.click('#editChModal .modal-footer .btn-primary'));
        assert.deepEqual(s.callsOf('channel.update').at(-1).params,
          { id: Number(await ops.getAttribute('data-id')), name: 'ops-room', description: 'Pager duty, all week' });
        await waitFor(async () => (await ops.textContent()).includes('Pager duty, all week'));

        await expectToast(s, 'Channel archived', () => ops.locator('[data-action="archive"]').click());
        await waitFor(async () => (await ops.textContent()).includes('Archived'));
        assert.equal(await ops.locator('[data-action="archive"]').count(), 0);
        await expectToast(s, 'Channel deleted', () => ops.locator('[data-action="delete"]').click());
        await waitFor(async () => (await ops.count()) === 0);
        assert.deepEqual(s.dialogs, ['Archive this channel?', 'Delete this channel permanently?']);

        s.answers.set('channel.list', { result: [] });
        await page.evaluate(() => window.refreshAll());
        assert.deepEqual(await rowTexts(page, 'ch-table'), ['No channels in this workspace']);
        s.answers.delete('channel.list');

        // The chosen workspace deleted elsewhere: back to choosing one, quietly.
        const gone = await stack.rpc('workspace.create', { name: 'Short-lived', description: '' });
        await page.evaluate(() => window.refreshAll());
        await selectWorkspace(page, 'ch-ws-select', 'Short-lived');
        await waitFor(async () => (await rowTexts(page, 'ch-table'))[0] === 'No channels in this workspace');
        await stack.rpc('workspace.delete', { id: gone.id });
        await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
        await page.evaluate(() => window.refreshAll());
        assert.deepEqual(await rowTexts(page, 'ch-table'), ['Select a workspace first']);
        assert.equal(await page.inputValue('#ch-ws-select'), '');
        assert.equal(await text(page, '#toast-container'), '');
      } finally {
        await s.close();
      }
    });
  });

  describe('users', () => {
    it('creates users with only the fields given, edits status and deletes', async () => {
      const s = await openDashboard({ hash: '#users' });
      const { page } = s;
      try {
        await waitFor(async () => (await row(page, 'user-table', 'Alice Andersen').count()) === 1);
        const create = async (name, email, alias) => {
          await page.click('#tab-users [data-bs-target="#createUserModal"]');
          await modalShown(page, 'createUserModal');
          await page.fill('#create-user-name', name);
          await page.fill('#create-user-email', email);
          await page.fill('#create-user-alias', alias);
          await expectToast(s, 'User created', () => page.click('#createUserModal .modal-footer .btn-primary'));
          await modalHidden(page, 'createUserModal');
          return s.callsOf('user.create').at(-1).params;
        };
        assert.deepEqual(await create('Erin', '', ''), { name: 'Erin' });
        assert.deepEqual(await create('Frank', 'frank@example.com', 'frank'),
          { name: 'Frank', email: 'frank@example.com', alias: 'frank' });
        const frank = row(page, 'user-table', 'Frank');
        await waitFor(async () => (await frank.count()) === 1);
        assert.equal(await frank.locator('.status-badge-offline').textContent(), 'offline');

        await frank.locator('[data-action="edit"]').click();
        await modalShown(page, 'editUserModal');
        assert.equal(await page.inputValue('#edit-user-email'), 'frank@example.com');
        assert.equal(await page.inputValue('#edit-user-alias'), 'frank');
        await page.selectOption('#edit-user-status', 'dnd');
        await page.fill('#edit-user-status-text', `In a meeting ${HOSTILE}`);
        await expectToast(s, 'User updated', () => page.click('#editUserModal .modal-footer .btn-primary'));
        const id = Number(await frank.getAttribute('data-id'));
        assert.deepEqual(s.callsOf('user.update').at(-1).params, {
          id, name: 'Frank', email: 'frank@example.com', status: 'dnd', status_text: `In a meeting ${HOSTILE}`, alias: 'frank',
        });
        await waitFor(async () => (await frank.locator('.status-badge-dnd').count()) === 1);
        assert.ok((await frank.textContent()).includes(`dnd In a meeting ${HOSTILE}`));

        await expectToast(s, 'User deleted', () => frank.locator('[data-action="delete"]').click());
        assert.deepEqual(s.dialogs, ['Delete this user?']);
        await waitFor(async () => (await frank.count()) === 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      } finally {
        await s.close();
      }
    });
  });

  describe('documents', () => {
    it('needs a workspace, creates with a live preview, shows the detail panel, edits and deletes', async () => {
      const s = await openDashboard({ hash: '#documents', diagrams: true });
      const { page } = s;
      try {
        await waitFor(async () => (await rowTexts(page, 'doc-table'))[0] === 'Select a workspace first');
        await page.click('#tab-documents [data-bs-target="#createDocModal"]');
        await modalShown(page, 'createDocModal');
        await page.fill('#create-doc-title', 'Plan');
        await expectToast(s, 'Select a workspace first', () => page.click('#createDocModal .modal-footer .btn-primary'));
        assert.equal(s.callsOf('document.create').length, 0);
        await page.click('#createDocModal .btn-secondary');
        await modalHidden(page, 'createDocModal');

        await selectWorkspace(page, 'doc-ws-select', 'Olve Team');
        await waitFor(async () => (await rowTexts(page, 'doc-table'))[0] === 'No documents in this workspace');
        await page.click('#tab-documents [data-bs-target="#createDocModal"]');
        await modalShown(page, 'createDocModal');
        await page.fill('#create-doc-title', '');
        await expectToast(s, 'Title is required', () => page.click('#createDocModal .modal-footer .btn-primary'));
        const body = `# Roadmap\n\n[bad](javascript:alert(1)) ${HOSTILE}\n\n\`\`\`mermaid\ngraph TD\n  A[Plan] --> B[Ship]\n\`\`\``;
        await page.fill('#create-doc-title', 'Roadmap');
        await page.fill('#create-doc-content', body);
        await waitFor(() => page.evaluate(() => document.querySelector('#create-doc-preview h1')?.textContent === 'Roadmap'),
          { message: 'the live preview' });
        await expectToast(s, 'Document created', () => page.click('#createDocModal .modal-footer .btn-primary'));
        const doc = row(page, 'doc-table', 'Roadmap');
        await waitFor(async () => (await doc.count()) === 1);

        // The detail panel: title, meta line, sanitized Markdown with a diagram.
        await doc.locator('td').first().click();
        await waitFor(() => page.evaluate(() => document.getElementById('doc-detail-panel').classList.contains('open')));
        assert.equal(await text(page, '#doc-detail-title'), 'Roadmap');
        assert.match(await text(page, '#doc-detail-meta'), /^Author: - · Created: .+/);
        await waitFor(() => page.evaluate(() => document.querySelector('#doc-detail-body .mermaid-container svg') !== null),
          { message: 'the diagram' });
        const rendered = await page.evaluate(() => {
          const b = document.getElementById('doc-detail-body');
          return { h1: b.querySelector('h1')?.textContent, href: b.querySelector('a')?.getAttribute('href') ?? null,
            imgs: b.querySelectorAll('img').length, text: b.textContent };
        });
        assert.deepEqual([rendered.h1, rendered.href, rendered.imgs], ['Roadmap', null, 0]);
        assert.ok(rendered.text.includes(HOSTILE));

        // Edit through the dialog from the panel.
        await page.click('#doc-detail-panel .detail-actions .btn-outline-primary');
        await modalShown(page, 'editDocModal');
        assert.equal(await page.inputValue('#edit-doc-content'), body);
        await page.fill('#edit-doc-content', 'Short *now*');
        await waitFor(() => page.evaluate(() => document.querySelector('#edit-doc-preview em')?.textContent === 'now'));
        await expectToast(s, 'Document updated', () => page.click('#editDocModal .modal-footer .btn-primary'));
        await waitFor(async () => (await text(page, '#doc-detail-body')) === 'Short now', { message: 'the panel to follow' });

        // The panel covers the row's buttons; the context menu deletes the
        // document it shows, and the panel closes.
        await doc.locator('td').first().click({ button: 'right' });
        await expectToast(s, 'Document deleted', () => page.click('#ctx-delete'));
        assert.deepEqual(s.dialogs, ['Delete this document?']);
        await waitFor(async () => (await doc.count()) === 0);
        assert.ok(!(await page.evaluate(() => document.getElementById('doc-detail-panel').classList.contains('open'))));
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      } finally {
        await s.close();
      }
    });

    it('shows a long document\'s first 8 lines until "Show more"', async () => {
      const ws = (await stack.rpc('workspace.list'))[0].id;
      const nine = Array.from({ length: 9 }, (_, i) => `line ${i + 1}`).join('\n');
      const eight600 = Array.from({ length: 8 }, (_, i) => `row ${i + 1} `.padEnd(74, '.')).join('\n').padEnd(600, '.');
      assert.equal(eight600.length, 600);
      const docs = {};
      for (const [title, content] of [['Nine lines', nine], ['Eight lines 600', eight600]]) {
        docs[title] = (await stack.rpc('document.create', { workspace_id: ws, title, content })).id;
      }
      const s = await openDashboard({ hash: '#documents' });
      const { page } = s;
      const panel = () => page.evaluate(() => {
        const b = document.getElementById('doc-detail-body');
        const t = document.getElementById('doc-detail-toggle');
        return { truncated: b.classList.contains('markdown-body-truncated'), lines: b.innerText.trim().split('\n').length,
          toggle: t.style.display === 'none' ? null : t.textContent };
      });
      try {
        await page.evaluate((id) => window.showDocumentDetail(id), docs['Nine lines']);
        await waitFor(async () => (await text(page, '#doc-detail-title')) === 'Nine lines');
        assert.deepEqual(await panel(), { truncated: true, lines: 8, toggle: 'Show more' });
        await page.click('#doc-detail-toggle');
        assert.deepEqual(await panel(), { truncated: false, lines: 9, toggle: 'Show less' });
        await page.click('#doc-detail-toggle');
        assert.deepEqual(await panel(), { truncated: true, lines: 8, toggle: 'Show more' });

        await page.evaluate((id) => window.showDocumentDetail(id), docs['Eight lines 600']);
        await waitFor(async () => (await text(page, '#doc-detail-title')) === 'Eight lines 600');
        assert.deepEqual(await panel(), { truncated: false, lines: 8, toggle: null });
      } finally {
        await s.close();
        for (const id of Object.values(docs)) await stack.rpc('document.delete', { id });
      }
    });

    it('the fullscreen editor creates and edits documents, with toolbar, keys, statistics and cursor', async () => {
      const s = await openDashboard({ hash: '#documents' });
      const { page } = s;
      const editor = () => page.evaluate(() => ({
        save: document.getElementById('md-editor-save-btn').textContent.trim(),
        titleShown: getComputedStyle(document.getElementById('md-editor-title')).display !== 'none',
        title: document.getElementById('md-editor-title').value,
        source: document.getElementById('md-editor-source').value,
        stats: document.getElementById('md-editor-stats').textContent,
        gutter: document.getElementById('md-editor-gutter').textContent,
        cursor: document.getElementById('md-editor-cursor').textContent,
      }));
      try {
        await selectWorkspace(page, 'doc-ws-select', 'Olve Team');
        // From the create dialog, carrying over what was typed.
        await page.click('#tab-documents [data-bs-target="#createDocModal"]');
        await modalShown(page, 'createDocModal');
        await page.fill('#create-doc-title', 'Notes');
        await page.fill('#create-doc-content', 'one two\nthree');
        await page.click('#createDocModal .modal-header [title="Open in the fullscreen editor"]');
        await modalShown(page, 'mdEditorModal');
        assert.ok(!(await page.evaluate(() => document.getElementById('createDocModal').classList.contains('show'))));
        let e = await editor();
        assert.deepEqual(e, { save: 'Create', titleShown: true, title: 'Notes', source: 'one two\nthree',
          stats: '3 words, 13 characters', gutter: '1\n2', cursor: e.cursor });
        await waitFor(() => page.evaluate(() => document.activeElement?.id === 'md-editor-source'), { message: 'focus' });

        // Toolbar and keys insert at the caret and join the undo history.
        await page.evaluate(() => {
          const t = document.getElementById('md-editor-source');
          t.setSelectionRange(4, 7); // "two"
        });
        await page.click('#md-editor-toolbar [title="Bold (Ctrl+B)"]');
        assert.equal((await editor()).source, 'one **two**\nthree');
        await page.keyboard.press('Control+z');
        assert.equal((await editor()).source, 'one two\nthree');
        await page.evaluate(() => document.getElementById('md-editor-source').setSelectionRange(13, 13));
        await page.keyboard.press('Control+k');
        e = await editor();
        assert.equal(e.source, 'one two\nthree[](url)');
        assert.equal(await page.evaluate(() => document.getElementById('md-editor-source').selectionStart), 14);
        await page.keyboard.type('docs');
        await page.keyboard.press('Tab');
        await page.click('#md-editor-toolbar [title="Table"]');
        await waitFor(async () => (await editor()).gutter.split('\n').length === 6, { message: 'the redraw' });
        e = await editor();
        assert.equal(e.source, 'one two\nthree[docs    \n| Header | Header |\n| ------ | ------ |\n| Cell   | Cell   |\n](url)');
        assert.equal(e.stats, `${e.source.trim().split(/\s+/).length} words, ${e.source.length} characters`);
        await page.evaluate(() => document.getElementById('md-editor-source').setSelectionRange(10, 10));
        await page.click('#md-editor-source', { position: { x: 5, y: 5 } });
        await page.keyboard.press('End');
        assert.equal((await editor()).cursor, 'Ln 1, Col 8');

        // A blank title stops the save; then it creates in the chosen workspace.
        await page.fill('#md-editor-title', '  ');
        await expectToast(s, 'Title is required', () => page.click('#md-editor-save-btn'));
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'md-editor-title');
        await page.fill('#md-editor-title', 'Notes');
        const source = (await editor()).source;
        await expectToast(s, 'Document created', () => page.click('#md-editor-save-btn'));
        await modalHidden(page, 'mdEditorModal');
        const created = s.callsOf('document.create').at(-1).params;
        assert.deepEqual(created, { workspace_id: Number(await page.inputValue('#doc-ws-select')), title: 'Notes', content: source });
        const notes = row(page, 'doc-table', 'Notes');
        await waitFor(async () => (await notes.count()) === 1);

        // Edit from the detail panel's fullscreen button.
        await notes.locator('td').first().click();
        await waitFor(async () => (await text(page, '#doc-detail-title')) === 'Notes');
        await page.click('#doc-detail-panel [onclick="popoutDocument()"]');
        await modalShown(page, 'mdEditorModal');
        e = await editor();
        assert.deepEqual([e.save, e.titleShown, e.title, e.source], ['Save', true, 'Notes', source]);
        await page.fill('#md-editor-source', '## Rewritten');
        await page.fill('#md-editor-title', 'Notes v2');
        await expectToast(s, 'Document updated', () => page.click('#md-editor-save-btn'));
        assert.deepEqual(s.callsOf('document.update').at(-1).params,
          { id: Number(await notes.getAttribute('data-id')), title: 'Notes v2', content: '## Rewritten' });
        await waitFor(async () => (await text(page, '#doc-detail-title')) === 'Notes v2');
        assert.equal(await text(page, '#doc-detail-body h2'), 'Rewritten');
      } finally {
        await s.close();
      }
    });
  });

  describe('groups', () => {
    it('creates global and scoped groups, edits, searches and deletes', async () => {
      const s = await openDashboard({ hash: '#groups' });
      const { page } = s;
      try {
        await waitFor(async () => (await row(page, 'grp-table', 'Administrators').count()) === 1);
        assert.equal(await row(page, 'grp-table', 'Administrators').locator('.badge-soft').textContent(), 'Global');
        const create = async (name, description, workspaces) => {
          await page.click('#tab-groups [data-bs-target="#createGroupModal"]');
          await modalShown(page, 'createGroupModal');
          await page.fill('#create-grp-name', name);
          await page.fill('#create-grp-desc', description);
          if (workspaces) await page.selectOption('#create-grp-workspaces', workspaces.map((label) => ({ label })));
          else await page.check('#create-grp-global');
          await expectToast(s, 'Group created', () => page.click('#createGroupModal .modal-footer .btn-primary'));
          await modalHidden(page, 'createGroupModal');
          return s.callsOf('group.create').at(-1).params;
        };
        const ws = (await stack.rpc('workspace.list'))[0].id;
        assert.deepEqual(await create('Support', 'Answers the phone', ['Olve Team']),
          { name: 'Support', description: 'Answers the phone', workspace_ids: [ws] });
        assert.deepEqual(await create('Everyone', `All of us ${HOSTILE}`, null),
          { name: 'Everyone', description: `All of us ${HOSTILE}`, workspace_ids: [] });
        await waitFor(async () => (await row(page, 'grp-table', 'Support').count()) === 1);
        const support = row(page, 'grp-table', 'Support');
        assert.equal((await support.locator('td').allTextContents())[1], 'Olve Team');

        // The global box disables and clears the list in the edit dialog too.
        await support.locator('[data-action="edit"]').click();
        await modalShown(page, 'editGroupModal');
        assert.deepEqual(await page.evaluate(() => ({
          global: document.getElementById('edit-grp-global').checked,
          disabled: document.getElementById('edit-grp-workspaces').disabled,
          selected: [...document.getElementById('edit-grp-workspaces').selectedOptions].map((o) => o.text),
        })), { global: false, disabled: false, selected: ['Olve Team'] });
        await page.check('#edit-grp-global');
        assert.deepEqual(await page.evaluate(() => [document.getElementById('edit-grp-workspaces').disabled,
          document.getElementById('edit-grp-workspaces').selectedOptions.length]), [true, 0]);
        await expectToast(s, 'Group updated', () => page.click('#editGroupModal .modal-footer .btn-primary'));
        assert.deepEqual(s.callsOf('group.update').at(-1).params,
          { id: Number(await support.getAttribute('data-id')), name: 'Support', description: 'Answers the phone', workspace_ids: [] });
        await waitFor(async () => (await support.locator('td').allTextContents())[1] === 'Global');

        // The search filters by name or description; the badge counts all.
        const total = (await stack.rpc('group.list')).length;
        for (const [needle, want] of [['ANSWERS', ['Support']], ['every', ['Everyone']], ['zzz', []]]) {
          await page.fill('#grp-search', needle);
          await waitFor(async () => {
            const names = await page.evaluate(() => [...document.querySelectorAll('#grp-table tr[data-id] .cell-name')]
              .map((c) => c.textContent));
            return JSON.stringify(names) === JSON.stringify(want);
          }, { message: `the rows for "${needle}"` });
          assert.equal(await text(page, '#badge-groups'), String(total));
        }
        assert.deepEqual(await rowTexts(page, 'grp-table'), ['No groups found']);
        await page.fill('#grp-search', '');
        await waitFor(async () => (await row(page, 'grp-table', 'Everyone').count()) === 1);
        assert.ok((await row(page, 'grp-table', 'Everyone').textContent()).includes('Global'));

        await expectToast(s, 'Group deleted', () => row(page, 'grp-table', 'Everyone').locator('[data-action="delete"]').click());
        assert.deepEqual(s.dialogs, ['Delete this group? All member associations will be removed.']);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      } finally {
        await s.close();
      }
    });

    it('the detail panel adds, resolves and removes members, and saves rights', async () => {
      const parent = await stack.rpc('group.create', { name: 'Reviewers', description: '' });
      const child = await stack.rpc('group.create', { name: 'Juniors', description: 'New hires' });
      const ws = (await stack.rpc('workspace.list'))[0].id;
      const s = await openDashboard({ hash: '#groups' });
      const { page } = s;
      const boxes = () => page.evaluate(() => Object.fromEntries(
        ['admin', 'workspace_manage', 'channel_manage', 'workspace_admin', 'group_manage'].map((r) => {
          const b = document.getElementById(`right-${r}`);
          const sel = document.getElementById(`right-${r}-ws-select`);
          return [r, `${b.checked ? 'on' : 'off'}${b.disabled ? ' disabled' : ''}${sel && sel.style.display !== 'none' ? ' list' : ''}`];
        }),
      ));
      try {
        const reviewers = row(page, 'grp-table', 'Reviewers');
        await waitFor(async () => (await reviewers.count()) === 1);
        await reviewers.locator('td').first().click();
        await waitFor(() => page.evaluate(() => document.getElementById('grp-detail-panel').classList.contains('open')));
        assert.equal(await text(page, '#grp-detail-title'), 'Reviewers');
        assert.match(await text(page, '#grp-detail-info'), new RegExp(`^No descriptionID: ${parent.id} · Created: .+`));
        await waitFor(async () => (await rowTexts(page, 'grp-members-table'))[0] === 'No members');

        await expectToast(s, 'Select a member to add', () => page.click('#grp-detail-panel .member-add .btn-primary'));
        await waitFor(() => page.evaluate(() => document.getElementById('grp-member-select').options.length > 1));
        const userOptions = await page.evaluate(() => [...document.getElementById('grp-member-select').options].map((o) => o.text));
        assert.ok(userOptions.includes('Bob Brennan (bob)'));
        await page.selectOption('#grp-member-select', { label: 'Bob Brennan (bob)' });
        await expectToast(s, 'Member added', () => page.click('#grp-detail-panel .member-add .btn-primary'));
        const bob = (await stack.rpc('user.list')).find((u) => u.alias === 'bob');
        assert.deepEqual(s.callsOf('group.member.add').at(-1).params,
          { group_id: parent.id, member_id: String(bob.id), member_type: 'user' });

        await page.selectOption('#grp-member-type', 'group');
        await waitFor(() => page.evaluate(() => [...document.getElementById('grp-member-select').options].some((o) => o.text === 'Juniors')));
        const groupOptions = await page.evaluate(() => [...document.getElementById('grp-member-select').options].map((o) => o.text));
        assert.ok(!groupOptions.includes('Reviewers'), 'a group cannot be picked into itself');
        await page.selectOption('#grp-member-select', { label: 'Juniors' });
        await expectToast(s, 'Member added', () => page.click('#grp-detail-panel .member-add .btn-primary'));
        await stack.rpc('group.member.add', { group_id: child.id, member_id: (await stack.rpc('user.list')).find((u) => u.alias === 'carol').id });
        await waitFor(async () => (await rowTexts(page, 'grp-members-table')).length === 2);
        const members = await page.evaluate(() => [...document.querySelectorAll('#grp-members-table tr')]
          .map((r) => [...r.querySelectorAll('td')].slice(0, 2).map((c) => c.textContent)));
        assert.deepEqual(members.sort(), [['Bob Brennan', 'user'], ['Juniors', 'group']]);
        await waitFor(async () => (await row(page, 'grp-table', 'Reviewers').locator('td').nth(2).textContent()) === '2');

        // Resolution walks nested groups.
        await page.click('#grp-detail-panel .detail-row-actions button');
        await waitFor(async () => (await text(page, '#grp-resolved .resolved-card-header')) === 'Resolved Users (2)');
        const resolved = await page.evaluate(() => [...document.querySelectorAll('#grp-resolved tbody tr')].map((r) => r.textContent));
        assert.deepEqual(resolved, ['Bob Brennanbob@example.com', 'Carol Castillocarol@example.com']);
        s.answers.set('group.members.resolve', { result: [{ id: 42 }] });
        await page.click('#grp-detail-panel .detail-row-actions button');
        await waitFor(async () => (await text(page, '#grp-resolved tbody')) === '42-');
        s.answers.set('group.members.resolve', { result: { users: [] } });
        await page.click('#grp-detail-panel .detail-row-actions button');
        await waitFor(async () => (await text(page, '#grp-resolved')) === 'No resolved users');
        s.answers.set('group.members.resolve', { error: { code: 1, message: 'loop' } });
        await page.click('#grp-detail-panel .detail-row-actions button');
        await waitFor(async () => (await text(page, '#grp-resolved')) === 'Failed to resolve: loop');

        await expectToast(s, 'Member removed',
          () => page.locator('#grp-members-table tr', { hasText: 'Juniors' }).locator('[data-action="remove"]').click());
        assert.deepEqual(s.dialogs, ['Remove this member from the group?']);
        assert.deepEqual(s.callsOf('group.member.remove').at(-1).params,
          { group_id: parent.id, member_id: child.id, member_type: 'group' });
        await waitFor(async () => (await rowTexts(page, 'grp-members-table')).length === 1);

        // Rights: a scoped right shows its list while checked; Admin disables
        // the others without unchecking them; the save sends all checked.
        assert.deepEqual(await boxes(), { admin: 'off', workspace_manage: 'off', channel_manage: 'off', workspace_admin: 'off', group_manage: 'off' });
        await page.check('#right-channel_manage');
        await page.selectOption('#right-channel_manage-ws-select', { label: 'Olve Team' });
        await page.check('#right-group_manage');
        await page.check('#right-admin');
        assert.deepEqual(await boxes(), {
          admin: 'on', workspace_manage: 'off disabled', channel_manage: 'on disabled list', workspace_admin: 'off disabled',
          group_manage: 'on disabled',
        });
        await expectToast(s, 'Rights saved', () => page.click('#grp-rights .rights-actions button'));
        assert.equal(await text(page, '#rights-status'), 'Saved');
        const saved = [
          { right: 'admin', workspace_ids: [] },
          { right: 'channel_manage', workspace_ids: [ws] },
          { right: 'group_manage', workspace_ids: [] },
        ];
        assert.deepEqual(s.callsOf('group.rights.set').at(-1).params, { group_id: parent.id, rights: saved });
        assert.deepEqual(await stack.rpc('group.rights.get', { group_id: parent.id }), saved);

        // Reopened, the panel shows what is stored; unchecking Admin enables the rest.
        await page.evaluate((id) => window.showGroupDetail(id), parent.id);
        await waitFor(async () => (await boxes()).admin === 'on');
        assert.deepEqual(await boxes(), {
          admin: 'on', workspace_manage: 'off disabled', channel_manage: 'on disabled list', workspace_admin: 'off disabled',
          group_manage: 'on disabled',
        });
        assert.deepEqual(await page.evaluate(() => [...document.getElementById('right-channel_manage-ws-select').selectedOptions]
          .map((o) => o.text)), ['Olve Team']);
        await page.uncheck('#right-admin');
        assert.deepEqual(await boxes(), { admin: 'off', workspace_manage: 'off', channel_manage: 'on list', workspace_admin: 'off', group_manage: 'on' });
        s.answers.set('group.rights.set', { error: { code: -32003, message: 'not allowed' } });
        await expectToast(s, 'Error saving rights: not allowed', () => page.click('#grp-rights .rights-actions button'));
        assert.equal(await text(page, '#rights-status'), 'Error');

        // Deleting the group on show closes its panel.
        await row(page, 'grp-table', 'Reviewers').locator('td').first().click({ button: 'right' });
        await expectToast(s, 'Group deleted', () => page.click('#ctx-delete'));
        await waitFor(() => page.evaluate(() => !document.getElementById('grp-detail-panel').classList.contains('open')));
      } finally {
        await s.close();
        await stack.rpc('group.delete', { id: child.id }).catch(() => {});
      }
    });
  });

  describe('messages', () => {
    it('reads a channel, posts as a user, edits and deletes through the context menu', async () => {
      const s = await openDashboard({ hash: '#messages' });
      const { page } = s;
      const cards = () => page.evaluate(() => [...document.querySelectorAll('#msg-list .msg-card')].map((c) => ({
        author: c.querySelector('.msg-card-author').textContent,
        body: c.querySelector('.msg-card-body').textContent.trim(),
        badges: [...c.querySelectorAll('.badge-soft')].map((b) => b.textContent),
      })));
      try {
        assert.equal(await text(page, '#msg-list'), 'Select a workspace and channel to view messages');
        await expectToast(s, 'Select a channel', () => page.click('#tab-messages .msg-compose .btn-primary'));
        await selectWorkspace(page, 'msg-ws-select', 'Olve Team');
        await waitFor(() => page.evaluate(() => {
          const options = [...document.getElementById('msg-ch-select').options].map((o) => o.text);
          return options[0] === 'Select channel...' && options.includes('#general');
        }), { message: 'the channel select' });
        await page.selectOption('#msg-ch-select', { label: '#general' });
        await waitFor(async () => (await cards()).length === 4, { message: 'the seeded messages' });
        assert.equal((await cards())[0].body, 'Welcome to #general, everyone! This is where the whole team talks.');
        // The channel socket has no route here: the status says so.
        await waitFor(async () => (await text(page, '#ws-status')) === 'Disconnected', { message: 'the socket status' });
        assert.ok(await page.evaluate(() => document.getElementById('ws-status').classList.contains('c-red')));

        await page.fill('#msg-input', 'hello');
        await expectToast(s, 'Select a user', () => page.press('#msg-input', 'Enter'));
        await page.selectOption('#msg-user-select', { label: 'Dave Dubois (dave)' });
        await page.fill('#msg-input', '   ');
        await page.press('#msg-input', 'Enter');
        assert.equal(s.callsOf('message.send').length, 0, 'blank text sends nothing');
        await page.fill('#msg-input', `  **Shipped** ${HOSTILE}  `);
        await page.press('#msg-input', 'Enter');
        await waitFor(async () => (await cards()).length === 5, { message: 'the new message' });
        const dave = (await stack.rpc('user.list')).find((u) => u.alias === 'dave');
        const general = Number(await page.inputValue('#msg-ch-select'));
        assert.deepEqual(s.callsOf('message.send').at(-1).params,
          { channel_id: general, user_id: dave.id, content: `**Shipped** ${HOSTILE}` });
        assert.equal(await page.inputValue('#msg-input'), '');
        const last = (await cards()).at(-1);
        assert.deepEqual([last.author, last.body], [String(dave.id), `Shipped ${HOSTILE}`]);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#msg-list img').length), 0);
        assert.ok(await page.evaluate(() => {
          const l = document.getElementById('msg-list');
          return l.scrollTop + l.clientHeight >= l.scrollHeight - 2;
        }), 'scrolled to the newest');

        // Edit from the context menu: the fullscreen editor without a title.
        await page.locator('#msg-list .msg-card').last().click({ button: 'right' });
        assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('ctx-archive')).display), 'none');
        await page.click('#ctx-edit');
        await modalShown(page, 'mdEditorModal');
        assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.getElementById('md-editor-title')).display,
          document.getElementById('md-editor-save-btn').textContent, document.getElementById('md-editor-source').value]),
        ['none', 'Save', `**Shipped** ${HOSTILE}`]);
        await page.fill('#md-editor-source', 'Shipped, really \n');
        await expectToast(s, 'Message updated', () => page.click('#md-editor-save-btn'));
        assert.equal(s.callsOf('message.update').at(-1).params.content, 'Shipped, really \n', 'sent as typed');
        await waitFor(async () => (await cards()).at(-1).badges.includes('edited'), { message: 'the edited badge' });
        await modalHidden(page, 'mdEditorModal');

        // The editor opened afterwards for a document shows its title again.
        await page.evaluate(() => window.upgradeToFullscreen('create'));
        await modalShown(page, 'mdEditorModal');
        assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.getElementById('md-editor-title')).display,
          document.getElementById('md-editor-save-btn').textContent]), ['block', 'Create']);
        await page.click('#mdEditorModal .md-editor-header-actions .btn-secondary');
        await modalHidden(page, 'mdEditorModal');

        await page.locator('#msg-list .msg-card').last().click({ button: 'right' });
        await expectToast(s, 'Message deleted', () => page.click('#ctx-delete'));
        assert.deepEqual(s.dialogs, ['Delete this message permanently?']);
        await waitFor(async () => (await cards()).length === 4);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      } finally {
        await s.close();
      }
    });

    it('appends what the channel socket delivers and reports its state', async () => {
      const s = await openDashboard({ hash: '#messages' });
      const { page } = s;
      const seen = [];
      await page.routeWebSocket(/\/ws\/\d+$/, (ws) => {
        seen.push(new URL(ws.url()).pathname);
        ws.send('not json');
        ws.send(JSON.stringify({ id: 9001, user_id: 2, content: `## Live ${HOSTILE}`, created_at: '2026-01-01T00:00:00Z',
          edited_at: null, deleted_at: '2026-01-01T00:00:01Z', thread_id: 5 }));
      });
      try {
        await selectWorkspace(page, 'msg-ws-select', 'Olve Team');
        await waitFor(() => page.evaluate(() => [...document.getElementById('msg-ch-select').options].some((o) => o.text === '#general')));
        await page.selectOption('#msg-ch-select', { label: '#general' });
        const general = await page.inputValue('#msg-ch-select');
        await waitFor(() => page.evaluate(() => document.querySelector('#msg-list .msg-card[data-id="9001"]') !== null),
          { message: 'the pushed message' });
        assert.deepEqual(seen, [`/ws/${general}`]);
        assert.equal(await text(page, '#ws-status'), 'Connected to real-time channel');
        assert.ok(await page.evaluate(() => document.getElementById('ws-status').classList.contains('c-green')));
        const card = await page.evaluate(() => {
          const c = document.querySelector('#msg-list .msg-card[data-id="9001"]');
          return { cls: c.className, h2: c.querySelector('h2')?.textContent,
            badges: [...c.querySelectorAll('.badge-soft')].map((b) => b.textContent), last: c === c.parentNode.lastElementChild };
        });
        assert.deepEqual(card, { cls: 'msg-card deleted', h2: `Live ${HOSTILE}`, badges: ['deleted', 'reply'], last: true });
        // A deleted message offers no Edit.
        await page.locator('#msg-list .msg-card[data-id="9001"]').click({ button: 'right' });
        assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('ctx-edit')).display), 'none');
        await page.keyboard.press('Escape');
        // Leaving the channel closes the socket.
        await page.selectOption('#msg-ch-select', '');
        assert.equal(await text(page, '#msg-list'), 'Select a workspace and channel to view messages');
      } finally {
        await s.close();
      }
    });
  });

  describe('API description', () => {
    it('renders rpc.discover grouped by namespace', async () => {
      const discover = await stack.rpc('rpc.discover');
      const s = await openDashboard({ hash: '#api-docs' });
      const { page } = s;
      try {
        await waitFor(async () => (await text(page, '#api-docs-content .api-header h2')) === discover.info.title);
        assert.equal(await text(page, '#api-docs-content .api-meta'),
          `Version: ${discover.info.version} | ${discover.methods.length} methods`);
        const namespaces = [...new Set(discover.methods.map((m) => m.name.split('.')[0]))].sort();
        const cards = await page.evaluate(() => [...document.querySelectorAll('.api-ns-card')].map((c) => ({
          ns: c.querySelector('.api-ns-header span').textContent,
          methods: [...c.querySelectorAll('.api-method summary code')].map((x) => x.textContent),
        })));
        assert.deepEqual(cards.map((c) => c.ns), namespaces);
        assert.equal(cards.reduce((n, c) => n + c.methods.length, 0), discover.methods.length);
        // A method's parameters: name, type with enum values, required or optional.
        const add = page.locator('.api-method', { has: page.locator('summary code', { hasText: /^group\.member\.add$/ }) });
        await add.locator('summary').click();
        const params = await add.locator('tbody tr').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('td')]
          .slice(0, 3).map((c) => c.textContent)));
        assert.deepEqual(params, [['group_id', 'integer', 'required'], ['member_id', 'integer', 'required'],
          ['member_type', 'string (user, group)', 'optional']]);
        assert.ok(await add.locator('pre.api-schema').count() === 1);
        const ping = page.locator('.api-method', { has: page.locator('summary code', { hasText: /^system\.ping$/ }) });
        assert.equal(await ping.locator('.api-method-body > p').first().textContent(), 'None');
      } finally {
        await s.close();
      }
    });

    const FALLBACK = {
      info: { title: `Static ${HOSTILE}`, description: 'From the file' },
      methods: [{ name: 'ping', description: HOSTILE, params: [{ name: 'x' }], result: { description: 'pong' } }],
    };
    const cases = [
      ['falls back to openrpc.json when rpc.discover has no methods', { result: { info: {} } }, { status: 200, json: FALLBACK },
        (t) => t.startsWith(`Static ${HOSTILE}From the fileVersion: ? | 1 methodsother 1ping${HOSTILE}`)],
      ['falls back when rpc.discover lists no methods', { result: { info: { title: 'Empty' }, methods: [] } },
        { status: 200, json: FALLBACK }, (t) => t.startsWith(`Static ${HOSTILE}`)],
      ['falls back when rpc.discover fails', { error: { code: -32601, message: 'no' } }, { status: 200, json: FALLBACK },
        (t) => t.includes('Version: ? | 1 methods')],
      ['reports a failure of both', { error: { code: -32601, message: 'no' } }, { status: 404, body: 'not found' },
        (t) => t === 'Failed to load API documentation: HTTP 404'],
    ];
    for (const [name, discoverAnswer, file, check] of cases) {
      it(name, async () => {
        const s = await openDashboard();
        const { page } = s;
        try {
          s.answers.set('rpc.discover', discoverAnswer);
          await page.route('**/openrpc.json', (route) => route.fulfill(file.json
            ? { status: file.status, contentType: 'application/json', body: JSON.stringify(file.json) }
            : { status: file.status, contentType: 'text/plain', body: file.body }));
          await openTab(page, 'api-docs');
          await waitFor(async () => check(await text(page, '#api-docs-content')), { message: 'the API tab' });
          assert.equal(await page.evaluate(() => document.querySelectorAll('#api-docs-content img').length), 0);
          if (file.json) {
            await page.click('.api-method summary');
            assert.deepEqual(await page.locator('.api-method tbody td').allTextContents(), ['x', '?', 'optional', '']);
          }
        } finally {
          await s.close();
        }
      });
    }
  });

  describe('context menu', () => {
    it('opens at the pointer inside the window, runs the row\'s actions and hides on Escape or a click elsewhere', async () => {
      const s = await openDashboard({ hash: '#channels' });
      const { page } = s;
      const menu = () => page.evaluate(() => {
        const m = document.getElementById('ctx-menu');
        const r = m.getBoundingClientRect();
        const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
        return { visible: m.style.display !== 'none', left: r.left, top: r.top, right: r.right, bottom: r.bottom,
          edit: shown('ctx-edit'), archive: shown('ctx-archive') };
      });
      try {
        await selectWorkspace(page, 'ch-ws-select', 'Olve Team');
        const general = row(page, 'ch-table', '#general');
        await waitFor(async () => (await general.count()) === 1);
        const box = await general.boundingBox();
        await page.mouse.click(box.x + 40, box.y + 10, { button: 'right' });
        let m = await menu();
        assert.deepEqual([m.visible, m.edit, m.archive], [true, true, true]);
        assert.ok(Math.abs(m.left - (box.x + 40)) <= 1 && Math.abs(m.top - (box.y + 10)) <= 1, JSON.stringify(m));
        await page.keyboard.press('Escape');
        assert.equal((await menu()).visible, false);

        // Near the bottom right corner it opens to the left and above.
        await page.evaluate(() => {
          const tr = document.querySelector('#ch-table tr[data-id]');
          tr.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1395, clientY: 895 }));
        });
        m = await menu();
        assert.ok(m.visible && m.right <= 1400 && m.bottom <= 900 && m.left < 1395 && m.top < 895, JSON.stringify(m));
        await page.mouse.click(300, 300);
        assert.equal((await menu()).visible, false);

        // Edit and Archive act on the row.
        await page.mouse.click(box.x + 40, box.y + 10, { button: 'right' });
        await page.click('#ctx-edit');
        await modalShown(page, 'editChModal');
        assert.equal(await page.inputValue('#edit-ch-name'), 'general');
        await page.click('#editChModal .btn-secondary');
        await modalHidden(page, 'editChModal');
        s.confirmAnswer = false;
        await page.mouse.click(box.x + 40, box.y + 10, { button: 'right' });
        await page.click('#ctx-archive');
        assert.deepEqual(s.dialogs, ['Archive this channel?']);
        assert.equal(s.callsOf('channel.archive').length, 0);
        // Workspaces, users and groups open their own dialogs.
        for (const [tab, tbody, name, modal, field, want] of [
          ['workspaces', 'ws-table', 'Olve Team', 'editWsModal', 'edit-ws-name', 'Olve Team'],
          ['users', 'user-table', 'Carol Castillo', 'editUserModal', 'edit-user-alias', 'carol'],
          ['groups', 'grp-table', 'Administrators', 'editGroupModal', 'edit-grp-name', 'Administrators'],
        ]) {
          await openTab(page, tab);
          const r = row(page, tbody, name);
          await waitFor(async () => (await r.count()) === 1);
          await r.click({ button: 'right' });
          assert.equal((await menu()).archive, false);
          await page.click('#ctx-edit');
          await modalShown(page, modal);
          assert.equal(await page.inputValue(`#${field}`), want);
          await page.click(`#${modal} .btn-secondary`);
          await modalHidden(page, modal);
        }
      } finally {
        await s.close();
      }
    });
  });

  describe('theme', () => {
    it('toggles, remembers and follows the host frame', async () => {
      const s = await openDashboard();
      const { page } = s;
      const theme = (frame) => frame.evaluate(() => ({
        theme: document.documentElement.getAttribute('data-bs-theme'),
        icon: document.getElementById('theme-icon').className,
        dark: !document.getElementById('hljs-theme-dark').disabled,
        light: !document.getElementById('hljs-theme-light').disabled,
        stored: localStorage.getItem('olve_assistance-theme'),
      }));
      try {
        assert.deepEqual(await theme(page), { theme: 'dark', icon: 'bi bi-sun', dark: true, light: false, stored: null });
        await page.click('#theme-toggle');
        assert.deepEqual(await theme(page), { theme: 'light', icon: 'bi bi-moon', dark: false, light: true, stored: 'light' });
        await page.reload();
        await waitFor(() => page.evaluate(() => document.getElementById('stat-users').textContent !== '-'));
        assert.deepEqual(await theme(page), { theme: 'light', icon: 'bi bi-moon', dark: false, light: true, stored: 'light' });
        await page.click('#theme-toggle');
        assert.equal((await theme(page)).theme, 'dark');

        // Framed: the parent's "theme-change" applies; the page's own message does not.
        await page.route('**/host-shell', (route) => route.fulfill({ contentType: 'text/html',
          body: '<!doctype html><iframe id="f" src="/admin" style="width:1200px;height:800px"></iframe>' }));
        await page.goto(`${stack.base}/host-shell`);
        const frame = await waitFor(() => page.frames().find((f) => new URL(f.url()).pathname === '/admin'));
        await waitFor(() => frame.evaluate(() => document.getElementById('stat-users').textContent !== '-'));
        await frame.evaluate(() => window.postMessage({ type: 'theme-change', theme: 'light' }, '*'));
        await page.waitForTimeout(200);
        assert.equal((await theme(frame)).theme, 'dark');
        await page.evaluate(() => document.getElementById('f').contentWindow.postMessage({ type: 'theme-change', theme: 'light' }, '*'));
        await waitFor(async () => (await theme(frame)).theme === 'light', { message: 'the host theme' });
        assert.deepEqual(await theme(frame), { theme: 'light', icon: 'bi bi-moon', dark: false, light: true, stored: 'light' });
        // The host shell's own theme message sets the attribute; the icon and
        // the code colours follow, and the stored choice stays.
        await page.evaluate(() => document.getElementById('f').contentWindow.postMessage({ type: 'olve:theme', vars: {}, mode: 'dark' }, '*'));
        await waitFor(async () => (await theme(frame)).theme === 'dark', { message: 'the host mode' });
        assert.deepEqual(await theme(frame), { theme: 'dark', icon: 'bi bi-sun', dark: true, light: false, stored: 'light' });
      } finally {
        await s.close();
      }
    });
  });

  describe('connection', () => {
    it('the dot is green, shows the backend going away and coming back, and the page keeps running', async () => {
      const s = await openDashboard();
      const { page } = s;
      const dot = () => page.evaluate(() => ({
        cls: document.getElementById('status-dot').className,
        label: document.getElementById('status-label').textContent,
        state: window._connectionStatusState,
      }));
      try {
        await waitFor(async () => (await dot()).state === 'connected', { message: 'connected' });
        assert.deepEqual(await dot(), { cls: 'status-dot', label: '', state: 'connected' });
        await stack.stopBackend();
        try {
          await waitFor(async () => (await dot()).state === 'backend-down', { timeout: 8000, message: 'backend down' });
          assert.deepEqual(await dot(), { cls: 'status-dot backend-down', label: 'backend down', state: 'backend-down' });
          assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('status-dot')).backgroundColor),
            'rgb(210, 153, 34)');
          await page.evaluate(() => window.refreshAll());
          assert.equal(await text(page, '#stat-health'), 'error');
        } finally {
          await stack.startBackend();
        }
        await waitFor(async () => (await dot()).state === 'connected', { timeout: 8000, message: 'connected again' });
        await page.evaluate(() => window.refreshAll());
        assert.equal(await text(page, '#stat-health'), 'ok');
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });

    it('before the poller reports, the page\'s own calls drive the dot', async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      try {
        // Health never answers, so the poller reports nothing for a while; the
        // network failure of an RPC call turns the dot red meanwhile.
        await page.route('**/health', () => {});
        await page.route('**/rpc', (route) => route.abort('failed'));
        await page.goto(`${stack.base}/admin`);
        await waitFor(() => page.evaluate(() => document.getElementById('status-dot').className === 'status-dot disconnected'),
          { timeout: 2500, message: 'the dot to turn red' });
        assert.equal(await page.evaluate(() => window._connectionStatusState), undefined);
      } finally {
        await context.close();
      }
    });
  });
});
