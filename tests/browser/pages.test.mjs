// The three page documents as the server renders them: meta tags, static
// references under every kind of prefix, nothing else request-dependent,
// the element skeleton the scripts address, and the admin page's inline
// scripts (base path, host theme messages).

import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ROOT,
  browserSkipReason,
  launchBrowser,
  serverHasPages,
  startPrefixProxy,
  startStack,
  waitFor,
} from './harness.mjs';

const PAGES = {
  chat: {
    path: '/',
    title: 'Olve Cordyl',
    refs: [
      'css/bootstrap-icons.min.css',
      'css/github-dark.min.css',
      'js/marked.min.js',
      'js/purify.min.js',
      'js/highlight.min.js',
      'js/mermaid.min.js',
      'js/vendor/livekit-client.min.js',
      'js/huddle.js',
      'js/chat-app.js',
      'js/bootstrap.bundle.min.js',
      'js/connection-status.js',
    ],
  },
  editor: {
    path: '/editor',
    title: 'Edit Message — Olve Cordyl',
    refs: [
      'css/bootstrap-icons.min.css',
      'css/github-dark.min.css',
      'js/marked.min.js',
      'js/purify.min.js',
      'js/highlight.min.js',
    ],
  },
  admin: {
    path: '/admin',
    title: 'Olve Cordyl Dashboard',
    refs: [
      'css/bootstrap.min.css',
      'css/bootstrap-icons.min.css',
      'css/unpoly.min.css',
      '/olve-bootstrap-bridge.css', // the host shell's sheet: root-absolute
      'css/dashboard.css',
      'css/markdown.css',
      'css/github-dark.min.css',
      'css/github.min.css',
      'js/bootstrap.bundle.min.js',
      'js/unpoly.min.js',
      'js/marked.min.js',
      'js/purify.min.js',
      'js/highlight.min.js',
      'js/mermaid.min.js',
      'js/connection-status.js',
      'js/dashboard.js',
    ],
  },
};

// x-forwarded-prefix sent -> base-path and rpc-path meta contents as written.
const PREFIXES = [
  { prefix: null, base: '', rpc: '/rpc' },
  { prefix: '/apps/team/ui/', base: '/apps/team/ui', rpc: '/apps/team/rpc/rpc' },
  { prefix: '/svc/ui', base: '/svc/ui', rpc: '/svc/rpc/rpc' },
  { prefix: '/ui', base: '/ui', rpc: '/rpc/rpc' },
  { prefix: '/build', base: '/build', rpc: '/build/rpc/rpc' },
  { prefix: '/x&y', base: '/x&#38;y', rpc: '/x&#38;y/rpc/rpc' },
  {
    prefix: `/a"b'c<d>e`,
    base: '/a&#34;b&#39;c&#60;d&#62;e',
    rpc: '/a&#34;b&#39;c&#60;d&#62;e/rpc/rpc',
  },
];

function metaContent(html, name) {
  const m = html.match(new RegExp(`<meta name="${name}" content="([^"]*)">`));
  return m ? m[1] : null;
}

// Every href/src in document order, without inline data URLs.
function references(html) {
  return [...html.matchAll(/\s(?:href|src)="([^"]*)"/g)]
    .map((m) => m[1])
    .filter((v) => !v.startsWith('data:'));
}

const httpSkip = await serverHasPages();

describe('page documents over HTTP', { skip: httpSkip || false }, () => {
  let stack;
  const plain = {};

  before(async () => {
    stack = await startStack();
    for (const [name, page] of Object.entries(PAGES)) {
      plain[name] = (await stack.server.request(page.path)).body;
    }
  });
  after(async () => {
    await stack?.close();
  });

  for (const [name, page] of Object.entries(PAGES)) {
    describe(`${name} page`, () => {
      it('is a complete English document with the product title', () => {
        const html = plain[name];
        assert.match(html, /^<!DOCTYPE html>\n<html lang="en"/);
        assert.match(html, /<\/html>\n?$/);
        assert.ok(html.includes(`<title>${page.title}</title>`));
        assert.ok(!html.includes('{{'), 'no template syntax left in the document');
      });

      it('carries charset, viewport, base-path and rpc-path in that order', () => {
        const heads = [...plain[name].matchAll(/<meta ([a-z-]+)="([^"]*)"/g)].map((m) => `${m[1]}=${m[2]}`);
        assert.equal(heads.length, 4);
        assert.match(heads[0], /^charset=utf-8$/i);
        assert.match(heads[1], /^name=viewport$/);
        assert.equal(heads[2], 'name=base-path');
        assert.equal(heads[3], 'name=rpc-path');
      });

      for (const p of PREFIXES) {
        it(`under prefix ${JSON.stringify(p.prefix)} writes the values escaped and nothing else changes`, async () => {
          const headers = p.prefix === null ? {} : { 'x-forwarded-prefix': p.prefix };
          const res = await stack.server.request(page.path, { headers });
          assert.equal(res.status, 200);
          assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
          const html = res.body;
          assert.equal(metaContent(html, 'base-path'), p.base);
          assert.equal(metaContent(html, 'rpc-path'), p.rpc);

          const expectedRefs = page.refs.map((r) => (r.startsWith('/') ? r : `${p.base}/static/${r}`));
          assert.deepEqual(references(html), expectedRefs);

          // The root-mounted document with the three kinds of values swapped
          // in must be this document byte for byte.
          const expected = plain[name]
            .replace('<meta name="base-path" content="">', `<meta name="base-path" content="${p.base}">`)
            .replace('<meta name="rpc-path" content="/rpc">', `<meta name="rpc-path" content="${p.rpc}">`)
            .replaceAll('="/static/', `="${p.base}/static/`);
          assert.equal(html, expected);
        });
      }

      it('references static files that the server has', async () => {
        for (const ref of page.refs) {
          if (ref.startsWith('/')) continue;
          const res = await stack.server.request(`/static/${ref}`);
          if (ref === 'js/huddle.js') {
            assert.equal(res.status, 404, 'the huddle manager is not one of our files');
            continue;
          }
          assert.equal(res.status, 200, `${ref} is served`);
          assert.ok(res.bytes.length > 0, `${ref} is not empty`);
        }
      });
    });
  }

  it('serves every file of static/ byte for byte with its media type', async () => {
    const TYPES = { css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml' };
    const dir = path.join(ROOT, 'static');
    const files = readdirSync(dir, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)).split(path.sep).join('/'));
    assert.ok(files.includes('js/connection-status.js'));
    for (const rel of files) {
      const res = await stack.server.request(`/static/${rel}`);
      assert.equal(res.status, 200, rel);
      const ext = /\.([^./]+)$/.exec(path.basename(rel).replace(/^\./, ''))?.[1];
      assert.equal(res.headers['content-type'], TYPES[ext] ?? 'application/octet-stream', rel);
      assert.ok(res.bytes.equals(readFileSync(path.join(dir, rel))), `${rel}: the served bytes are the file's current bytes`);
    }
  });

  it('serves /admin/ as the same document as /admin', async () => {
    const a = await stack.server.request('/admin/', { headers: { 'x-forwarded-prefix': '/svc/ui' } });
    const b = await stack.server.request('/admin', { headers: { 'x-forwarded-prefix': '/svc/ui' } });
    assert.equal(a.status, 200);
    assert.equal(a.body, b.body);
  });

  it('places the theme start-up script before the inline style sheet on chat and editor', () => {
    for (const name of ['chat', 'editor']) {
      const html = plain[name];
      const theme = html.indexOf("localStorage.getItem('theme')");
      const style = html.indexOf('<style>');
      assert.ok(theme > 0 && style > theme, `${name}: theme script before styles`);
      assert.ok(html.indexOf('</head>') > style, `${name}: all of it in the head`);
    }
  });

  it('runs the chat start-up script after the chat client and the poller start after the poller', () => {
    const html = plain.chat;
    const at = (s) => {
      const i = html.indexOf(s);
      assert.ok(i >= 0, `${s} present`);
      return i;
    };
    assert.ok(at('js/chat-app.js"') < at('CordylChat.init()'));
    assert.ok(at('CordylChat.init()') < at('id="conn-status-dot"'));
    assert.ok(at('id="conn-status-dot"') < at('js/bootstrap.bundle.min.js"'));
    assert.ok(at('js/connection-status.js"') < at('startConnectionStatusPoller({'));
    assert.ok(at('startConnectionStatusPoller({') < at('id="canvas-picker-modal"'));
  });

  it('has no duplicate element ids', () => {
    for (const [name, html] of Object.entries(plain)) {
      const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
      const dupes = ids.filter((id, i) => ids.indexOf(id) !== i);
      assert.deepEqual(dupes, [], `${name} page`);
    }
  });
});

// ----- Skeletons and inline scripts in the browser ---------------------------

// [page, element id, checks]; `text` is the trimmed text content.
const SKELETON = [
  ['chat', 'app', { className: 'app' }],
  ['chat', 'ws-name', { text: 'Olve Cordyl' }],
  ['chat', 'ws-header', {}],
  ['chat', 'ws-dropdown', { visible: false }],
  ['chat', 'channel-search', { placeholder: 'Search channels...' }],
  ['chat', 'channels-list', {}],
  ['chat', 'channels-list-caret', {}],
  ['chat', 'canvas-list', {}],
  ['chat', 'canvas-list-caret', {}],
  ['chat', 'dm-list', {}],
  ['chat', 'dm-list-caret', {}],
  ['chat', 'sidebar-user', {}],
  ['chat', 'main-panel', {}],
  ['chat', 'welcome-screen', { visible: true, contains: 'Welcome to Olve Cordyl' }],
  ['chat', 'channel-view', { visible: false }],
  ['chat', 'ch-header-name', { text: '# general' }],
  ['chat', 'ch-header-desc', {}],
  ['chat', 'huddle-btn', {}],
  ['chat', 'huddle-btn-label', { text: 'Huddle' }],
  ['chat', 'notif-btn', {}],
  ['chat', 'notif-badge', { visible: false }],
  ['chat', 'members-btn', {}],
  ['chat', 'member-count', { text: '0' }],
  ['chat', 'messages-container', { style: ['flexDirection', 'column-reverse'] }],
  ['chat', 'scroll-bottom-btn', { contains: 'New messages' }],
  ['chat', 'huddle-bar', {}],
  ['chat', 'huddle-bar-title', { text: 'Huddle' }],
  ['chat', 'huddle-participants', {}],
  ['chat', 'huddle-mute-btn', {}],
  ['chat', 'huddle-audio-sink', {}],
  ['chat', 'typing-indicator', {}],
  ['chat', 'msg-input', { placeholder: 'Message #general', rows: 1 }],
  ['chat', 'send-btn', { disabled: true }],
  ['chat', 'mention-popup', {}],
  ['chat', 'thread-panel', { visible: false }],
  ['chat', 'thread-messages', {}],
  ['chat', 'thread-input', { placeholder: 'Reply...' }],
  ['chat', 'thread-send-btn', { disabled: true, text: 'Reply' }],
  ['chat', 'emoji-picker', { visible: false, style: ['zIndex', '1000'] }],
  ['chat', 'emoji-search', { placeholder: 'Search emoji...' }],
  ['chat', 'emoji-grid', {}],
  ['chat', 'user-picker', { visible: false }],
  ['chat', 'user-picker-list', {}],
  ['chat', 'conn-status-dot', { visible: true, style: ['zIndex', '9999'] }],
  ['chat', 'conn-status-label', { visible: false }],
  ['chat', 'canvas-picker-modal', { visible: false }],
  ['chat', 'canvas-picker-search', { placeholder: 'Search canvases...' }],
  ['chat', 'canvas-picker-list', {}],
  ['editor', 'editor-root', {}],
  ['editor', 'save-btn', { contains: 'Save' }],
  ['editor', 'editor-toolbar', {}],
  ['editor', 'editor-source', { placeholder: 'Write your message in Markdown...' }],
  ['editor', 'editor-preview', {}],
  ['editor', 'editor-status', {}],
  ['admin', 'status-dot', {}],
  ['admin', 'status-label', {}],
  ['admin', 'theme-toggle', {}],
  ['admin', 'theme-icon', {}],
  ['admin', 'main-tabs', {}],
  ['admin', 'toast-container', {}],
  ['admin', 'global-stats-sidebar', {}],
  ['admin', 'stat-workspaces', { text: '-' }],
  ['admin', 'stat-channels', { text: '-' }],
  ['admin', 'stat-users', { text: '-' }],
  ['admin', 'stat-messages', { text: '-' }],
  ['admin', 'stat-documents', { text: '-' }],
  ['admin', 'stat-groups', { text: '-' }],
  ['admin', 'sidebar-refresh-spinner', { visible: false }],
  ['admin', 'last-updated', {}],
  ['admin', 'tab-overview', { className: 'tab-pane active', visible: true }],
  ['admin', 'tab-workspaces', { className: 'tab-pane', visible: false }],
  ['admin', 'tab-api-docs', { className: 'tab-pane', visible: false }],
  ['admin', 'ws-table', {}],
  ['admin', 'ch-table', {}],
  ['admin', 'user-table', {}],
  ['admin', 'doc-table', {}],
  ['admin', 'grp-table', {}],
  ['admin', 'msg-ws-select', {}],
  ['admin', 'msg-ch-select', {}],
  ['admin', 'msg-user-select', {}],
  ['admin', 'ws-status', {}],
  ['admin', 'doc-detail-panel', { visible: false }],
  ['admin', 'grp-detail-panel', { visible: false }],
  ['admin', 'ctx-menu', { visible: false }],
  ['admin', 'createWsModal', {}],
  ['admin', 'editWsModal', {}],
  ['admin', 'createChModal', {}],
  ['admin', 'editChModal', {}],
  ['admin', 'createUserModal', {}],
  ['admin', 'editUserModal', {}],
  ['admin', 'createDocModal', {}],
  ['admin', 'editDocModal', {}],
  ['admin', 'createGroupModal', {}],
  ['admin', 'editGroupModal', {}],
  ['admin', 'mdEditorModal', {}],
  ['admin', 'right-admin', {}],
  ['admin', 'right-workspace_manage', {}],
  ['admin', 'right-channel_manage', {}],
  ['admin', 'right-channel_manage-ws-select', { visible: false, multiple: true }],
  ['admin', 'right-workspace_admin', {}],
  ['admin', 'right-workspace_admin-ws-select', { visible: false, multiple: true }],
  ['admin', 'right-group_manage', {}],
];

const browserSkip = await browserSkipReason();

describe('page documents in the browser', { skip: browserSkip || false }, () => {
  let stack;
  let browser;
  const opened = {};

  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
    for (const [name, page] of Object.entries(PAGES)) {
      const tab = await browser.newPage();
      // The dashboard script is not needed to see the admin skeleton.
      await tab.route('**/static/js/dashboard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
      await tab.goto(stack.url + page.path + (name === 'chat' ? '?baseline=1' : '?id=1'));
      opened[name] = tab;
    }
  });
  after(async () => {
    await browser?.close();
    await stack?.close();
  });

  for (const [pageName, id, want] of SKELETON) {
    it(`${pageName}: #${id}`, async () => {
      const got = await opened[pageName].evaluate(([elementId, styleProp]) => {
        const el = document.getElementById(elementId);
        if (!el) return null;
        const cs = getComputedStyle(el);
        return {
          text: el.textContent.trim(),
          className: el.className,
          placeholder: el.getAttribute('placeholder'),
          rows: el.rows,
          disabled: el.disabled,
          multiple: el.multiple,
          visible: cs.display !== 'none' && cs.visibility !== 'hidden' && el.getClientRects().length > 0,
          style: styleProp ? cs[styleProp] : null,
        };
      }, [id, want.style ? want.style[0] : null]);
      assert.ok(got, `#${id} exists`);
      if ('text' in want) assert.equal(got.text, want.text);
      if ('contains' in want) assert.ok(got.text.includes(want.contains), `"${got.text}" has "${want.contains}"`);
      if ('className' in want) assert.equal(got.className, want.className);
      if ('placeholder' in want) assert.equal(got.placeholder, want.placeholder);
      if ('rows' in want) assert.equal(got.rows, want.rows);
      if ('disabled' in want) assert.equal(got.disabled, want.disabled);
      if ('multiple' in want) assert.equal(got.multiple, want.multiple);
      if ('visible' in want) assert.equal(got.visible, want.visible);
      if (want.style) assert.equal(got.style, want.style[1]);
    });
  }

  it('editor toolbar has the eleven buttons in order with three separators', async () => {
    const layout = await opened.editor.evaluate(() =>
      [...document.getElementById('editor-toolbar').children].map((el) => el.getAttribute('data-kind') || '|'));
    assert.deepEqual(layout, [
      'bold', 'italic', 'code', 'codeblock', '|', 'h1', 'h2', '|', 'ul', 'ol', 'quote', '|', 'link', 'hr',
    ]);
  });

  it('admin tab bar lists the tabs with their badges', async () => {
    const tabs = await opened.admin.evaluate(() =>
      [...document.querySelectorAll('#main-tabs [data-tab]')].map((b) => ({
        tab: b.dataset.tab,
        label: b.textContent.replace(/\s+/g, ' ').trim(),
        badge: document.getElementById(`badge-${b.dataset.tab}`)?.textContent ?? null,
      })));
    assert.deepEqual(tabs.map((t) => t.tab),
      ['overview', 'workspaces', 'channels', 'users', 'messages', 'documents', 'groups', 'api-docs']);
    assert.equal(tabs[0].label, 'Dashboard');
    assert.equal(tabs[7].label, 'API Docs');
    for (const t of tabs.slice(1, 7)) assert.equal(t.badge, '0', `badge-${t.tab}`);
    for (const t of tabs) {
      assert.ok(await opened.admin.evaluate((n) => !!document.getElementById(`tab-${n}`), t.tab), `tab-${t.tab}`);
    }
  });

  it('admin highlight style sheets: dark enabled, light disabled', async () => {
    const sheets = await opened.admin.evaluate(() => ({
      dark: document.getElementById('hljs-theme-dark').disabled,
      light: document.getElementById('hljs-theme-light').disabled,
      theme: document.documentElement.getAttribute('data-bs-theme'),
    }));
    assert.deepEqual(sheets, { dark: false, light: true, theme: 'dark' });
  });

  it('the only failed requests of the pages are the files that are not ours to serve', async () => {
    const expectedMissing = new Set(['/static/js/huddle.js', '/olve-bootstrap-bridge.css']);
    for (const [name, page] of Object.entries(PAGES)) {
      const tab = await browser.newPage();
      const failed = [];
      tab.on('response', (r) => {
        if (r.status() >= 400) failed.push(new URL(r.url()).pathname);
      });
      const errors = [];
      tab.on('pageerror', (e) => errors.push(e.message));
      await tab.goto(stack.url + page.path + (name === 'chat' ? '?baseline=1' : ''), { waitUntil: 'load' });
      for (const p of failed) assert.ok(expectedMissing.has(p), `${name}: unexpected failure for ${p}`);
      assert.deepEqual(errors, [], `${name}: no script errors`);
      await tab.close();
    }
  });

  // __basePath: the meta content with a "/" appended unless empty or present.
  for (const [prefix, want] of [[null, ''], ['/svc/ui', '/svc/ui/'], ['/team&co/ui', '/team&co/ui/']]) {
    it(`admin __basePath under ${JSON.stringify(prefix)} is ${JSON.stringify(want)}`, async () => {
      let url = `${stack.url}/admin`;
      let front = null;
      if (prefix) {
        front = await startPrefixProxy({ uiSock: stack.server.uiSock, rpcSock: stack.server.rpcSock, prefix });
        url = `${front.url}/admin`;
      }
      const tab = await browser.newPage();
      try {
        await tab.route('**/static/js/dashboard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
        await tab.goto(url);
        assert.equal(await tab.evaluate(() => window.__basePath), want);
      } finally {
        await tab.close();
        await front?.close();
      }
    });
  }

  it('admin __basePath is empty when the meta tag is missing', async () => {
    // The same inline script, run against a document without the tag.
    const tab = await browser.newPage();
    await tab.route('**/static/js/dashboard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
    const html = (await stack.server.request('/admin', { headers: { 'x-forwarded-prefix': '/svc' } })).body
      .replace(/<meta name="base-path"[^>]*>\n/, '');
    await tab.route('**/no-meta-admin', (r) => r.fulfill({ contentType: 'text/html', body: html }));
    await tab.goto(`${stack.url}/no-meta-admin`);
    assert.equal(await tab.evaluate(() => window.__basePath), '');
    await tab.close();
  });

  describe('admin page inside a host frame', () => {
    let host;
    let frame;

    before(async () => {
      host = await browser.newPage();
      await host.route('**/static/js/dashboard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
      await host.route('**/host-shell', (r) => r.fulfill({
        contentType: 'text/html',
        body: `<!DOCTYPE html><html><body>
<script>
window.received = [];
window.addEventListener('message', (e) => window.received.push(e.data));
</script>
<iframe id="f" src="/admin" style="width:1000px;height:600px"></iframe>
</body></html>`,
      }));
      await host.goto(`${stack.url}/host-shell`);
      await host.waitForFunction(() => window.received.some((m) => m && m.type === 'olve:theme-ready'));
      frame = host.frames().find((f) => f.url().endsWith('/admin'));
    });
    after(async () => {
      await host?.close();
    });

    it('announces itself once with exactly {type: "olve:theme-ready"}', async () => {
      const received = await host.evaluate(() => window.received);
      assert.deepEqual(received, [{ type: 'olve:theme-ready' }]);
    });

    it('applies custom properties that start with two hyphens, and the mode', async () => {
      await host.evaluate(() => {
        document.getElementById('f').contentWindow.postMessage({
          type: 'olve:theme',
          vars: { '--bs-body-bg': 'rgb(1, 2, 3)', plain: 'red', '-single': 'blue' },
          mode: 'light',
        }, '*');
      });
      await frame.waitForFunction(() => document.documentElement.getAttribute('data-bs-theme') === 'light');
      const applied = await frame.evaluate(() => ({
        bg: document.documentElement.style.getPropertyValue('--bs-body-bg'),
        plain: document.documentElement.style.getPropertyValue('plain'),
        single: document.documentElement.style.getPropertyValue('-single'),
        inline: document.documentElement.getAttribute('style'),
        body: getComputedStyle(document.body).backgroundColor,
      }));
      assert.equal(applied.bg, 'rgb(1, 2, 3)');
      assert.equal(applied.plain, '');
      assert.equal(applied.single, '');
      assert.ok(!/plain|single/.test(applied.inline));
      assert.equal(applied.body, 'rgb(1, 2, 3)', 'the page takes its colours from the theme variables');
    });

    it('leaves data-bs-theme alone when the message has no mode', async () => {
      await frame.evaluate(() => document.documentElement.setAttribute('data-bs-theme', 'dark'));
      await host.evaluate(() => {
        document.getElementById('f').contentWindow.postMessage({ type: 'olve:theme', vars: { '--probe': 'x1' } }, '*');
      });
      await frame.waitForFunction(() => document.documentElement.style.getPropertyValue('--probe') === 'x1');
      assert.equal(await frame.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');
    });

    it('ignores theme messages that do not come from the parent window', async () => {
      await frame.evaluate(() => {
        window.postMessage({ type: 'olve:theme', vars: { '--probe': 'from-self' }, mode: 'light' }, '*');
        const child = document.createElement('iframe');
        child.id = 'probe-child';
        child.name = 'probe-child';
        document.body.appendChild(child);
      });
      // Run in the child's own realm (the page's policy forbids eval there).
      const child = await waitFor(() => frame.childFrames().find((f) => f.name() === 'probe-child'));
      await child.evaluate(() => {
        parent.postMessage({ type: 'olve:theme', vars: { '--probe': 'from-child' }, mode: 'light' }, '*');
      });
      // A message from the parent afterwards proves the earlier ones were processed first.
      await host.evaluate(() => {
        document.getElementById('f').contentWindow.postMessage({ type: 'olve:theme', vars: { '--done': '1' } }, '*');
      });
      await frame.waitForFunction(() => document.documentElement.style.getPropertyValue('--done') === '1');
      const state = await frame.evaluate(() => ({
        probe: document.documentElement.style.getPropertyValue('--probe'),
        theme: document.documentElement.getAttribute('data-bs-theme'),
      }));
      assert.deepEqual(state, { probe: 'x1', theme: 'dark' });
    });

    it('ignores messages of another type or without data', async () => {
      await host.evaluate(() => {
        const w = document.getElementById('f').contentWindow;
        w.postMessage(null, '*');
        w.postMessage('olve:theme', '*');
        w.postMessage({ type: 'other', vars: { '--probe': 'other' }, mode: 'light' }, '*');
        w.postMessage({ type: 'olve:theme', vars: { '--done': '2' } }, '*');
      });
      await frame.waitForFunction(() => document.documentElement.style.getPropertyValue('--done') === '2');
      const state = await frame.evaluate(() => ({
        probe: document.documentElement.style.getPropertyValue('--probe'),
        theme: document.documentElement.getAttribute('data-bs-theme'),
      }));
      assert.deepEqual(state, { probe: 'x1', theme: 'dark' });
    });
  });

  it('admin page opened directly posts no olve:theme-ready', async () => {
    const tab = await browser.newPage();
    await tab.route('**/static/js/dashboard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
    await tab.addInitScript(() => {
      window.__seen = [];
      window.addEventListener('message', (e) => window.__seen.push(e.data));
    });
    await tab.goto(`${stack.url}/admin`);
    await tab.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.deepEqual(await tab.evaluate(() => window.__seen), []);
    await tab.close();
  });
});
