// The message editor page (/editor?id=...): loading the starting text from
// browser storage, the live preview, toolbar insertions, keys, saving through
// the RPC path (success closes the tab, failure keeps the text), cancelling.
//
// The editor is opened the way the chat client opens it: another window of
// the same origin stores the starting text and calls window.open, so the
// editor's window.close really closes it.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';

import { browserSkipReason, launchBrowser, sleep, startPrefixProxy, startStack } from './harness.mjs';

const START = 'olve-edit-msg-';
const SAVED = 'olve-edit-saved-';
const NO_ID = 'No message ID — this tab can be closed.';

const skip = await browserSkipReason();

describe('editor page', { skip: skip || false }, () => {
  let stack;
  let browser;

  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.close();
  });
  beforeEach(() => {
    stack.backend.requests.length = 0;
    stack.backend.respond = (r) => ({ result: { id: Number(r.json?.params?.id), content: r.json?.params?.content } });
  });

  // Opens /editor<query> from an opener window of the same origin, after
  // storing `startText` (when given) under the key of `id`.
  async function openEditor({ query, id, startText, origin = stack.url, editorPath = '/editor' }) {
    const context = await browser.newContext();
    await context.route('**/__opener', (r) => r.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>opener</title>' }));
    const opener = await context.newPage();
    await opener.goto(`${origin}/__opener`);
    if (startText !== undefined) {
      await opener.evaluate(([k, v]) => localStorage.setItem(k, v), [START + id, startText]);
    }
    const q = query !== undefined ? query : `?id=${encodeURIComponent(id)}`;
    const [editor] = await Promise.all([
      context.waitForEvent('page'),
      opener.evaluate((url) => { window.open(url); }, `${origin}${editorPath}${q}`),
    ]);
    await editor.waitForLoadState('load');
    const storage = (key) => opener.evaluate((k) => localStorage.getItem(k), key);
    return { context, opener, editor, storage };
  }

  function status(editor) {
    return editor.evaluate(() => {
      const el = document.getElementById('editor-status');
      return { text: el.textContent, className: el.className };
    });
  }

  async function assertStaysOpen(editor, ms = 900) {
    await sleep(ms);
    assert.equal(editor.isClosed(), false, 'the editor tab stays open');
  }

  describe('without a message id', () => {
    for (const query of ['', '?id=', '?other=3']) {
      it(`(query ${JSON.stringify(query)}) reports it, disables Save and sends nothing`, async () => {
        const { context, editor } = await openEditor({ query });
        try {
          assert.deepEqual(await status(editor), { text: NO_ID, className: 'err' });
          assert.equal(await editor.evaluate(() => document.getElementById('save-btn').disabled), true);
          assert.equal(await editor.evaluate(() => document.getElementById('editor-source').value), '');
          await editor.fill('#editor-source', 'typed anyway');
          await editor.press('#editor-source', 'Control+Enter');
          await editor.press('#editor-source', 'Control+s');
          await editor.click('#save-btn', { force: true });
          await assertStaysOpen(editor, 400);
          assert.equal(stack.backend.requests.length, 0);
        } finally {
          await context.close();
        }
      });
    }

    it('still closes on Escape', async () => {
      const { context, editor } = await openEditor({ query: '' });
      try {
        // The page may close before the key press call returns.
        await Promise.all([editor.waitForEvent('close'), editor.keyboard.press('Escape').catch(() => {})]);
      } finally {
        await context.close();
      }
    });
  });

  describe('loading', () => {
    it('puts the stored starting text in the source, renders it and puts the caret at the end', async () => {
      const text = 'Hello **world**\n\n```js\nconst answer = 42;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |';
      const { context, editor } = await openEditor({ id: '42', startText: text });
      try {
        const got = await editor.evaluate(() => {
          const src = document.getElementById('editor-source');
          const preview = document.getElementById('editor-preview');
          return {
            value: src.value,
            focused: document.activeElement === src,
            start: src.selectionStart,
            end: src.selectionEnd,
            strong: preview.querySelector('strong')?.textContent,
            codeClass: preview.querySelector('pre code')?.className,
            highlighted: preview.querySelectorAll('pre code span').length,
            cells: [...preview.querySelectorAll('td')].map((td) => td.textContent),
          };
        });
        assert.equal(got.value, text);
        assert.equal(got.focused, true);
        assert.equal(got.start, text.length);
        assert.equal(got.end, text.length);
        assert.equal(got.strong, 'world');
        assert.match(got.codeClass, /\bhljs\b/);
        assert.ok(got.highlighted > 0, 'highlight.js marked up the code');
        assert.deepEqual(got.cells, ['1', '2']);
        assert.deepEqual(await status(editor), { text: 'Ready', className: '' });
      } finally {
        await context.close();
      }
    });

    it('opens empty when nothing is stored for the id', async () => {
      const { context, editor } = await openEditor({ id: '43' });
      try {
        const got = await editor.evaluate(() => ({
          value: document.getElementById('editor-source').value,
          preview: document.getElementById('editor-preview').innerHTML,
          disabled: document.getElementById('save-btn').disabled,
        }));
        assert.deepEqual(got, { value: '', preview: '', disabled: false });
        assert.deepEqual(await status(editor), { text: 'Ready', className: '' });
      } finally {
        await context.close();
      }
    });

    it('reads only the key of its own id', async () => {
      const context = await browser.newContext();
      try {
        await context.route('**/__opener', (r) => r.fulfill({ contentType: 'text/html', body: '<title>o</title>' }));
        const page = await context.newPage();
        await page.goto(`${stack.url}/__opener`);
        await page.evaluate(() => {
          localStorage.setItem('olve-edit-msg-5', 'five');
          localStorage.setItem('olve-edit-msg-55', 'fifty-five');
        });
        await page.goto(`${stack.url}/editor?id=55`);
        assert.equal(await page.inputValue('#editor-source'), 'fifty-five');
      } finally {
        await context.close();
      }
    });

    it('sanitizes the preview', async () => {
      const text = '<img src="x" onerror="window.__xss = 1">\n\n[click](javascript:window.__xss=2)\n\n<script>window.__xss=3</script>';
      const { context, editor } = await openEditor({ id: '44', startText: text });
      try {
        await sleep(200);
        const got = await editor.evaluate(() => ({
          xss: window.__xss,
          onerror: document.querySelector('#editor-preview img')?.getAttribute('onerror') ?? null,
          href: document.querySelector('#editor-preview a')?.getAttribute('href') ?? null,
          scripts: document.querySelectorAll('#editor-preview script').length,
        }));
        assert.deepEqual(got, { xss: undefined, onerror: null, href: null, scripts: 0 });
      } finally {
        await context.close();
      }
    });

    it('re-renders on every input and returns the status to Ready', async () => {
      const { context, editor } = await openEditor({ id: '45', startText: '   ' });
      try {
        await editor.click('#save-btn');
        assert.deepEqual(await status(editor), { text: 'Message cannot be empty.', className: 'err' });
        await editor.click('#editor-source');
        await editor.keyboard.type('# Title');
        const got = await editor.evaluate(() => document.querySelector('#editor-preview h1')?.textContent);
        assert.equal(got, 'Title');
        assert.deepEqual(await status(editor), { text: 'Ready', className: '' });
      } finally {
        await context.close();
      }
    });
  });

  describe('toolbar', () => {
    // kind -> [prefix, suffix]
    const KINDS = {
      bold: ['**', '**'],
      italic: ['_', '_'],
      code: ['`', '`'],
      codeblock: ['```\n', '\n```'],
      h1: ['# ', ''],
      h2: ['## ', ''],
      ul: ['- ', ''],
      ol: ['1. ', ''],
      quote: ['> ', ''],
      link: ['[', '](url)'],
      hr: ['\n---\n', ''],
    };

    let session;
    before(async () => {
      session = await openEditor({ id: '60', startText: '' });
    });
    after(async () => {
      await session?.context.close();
    });

    async function setSource(value, start, end) {
      await session.editor.evaluate(([v, s, e]) => {
        const src = document.getElementById('editor-source');
        src.value = v;
        src.focus();
        src.setSelectionRange(s, e);
      }, [value, start, end]);
    }

    function readSource() {
      return session.editor.evaluate(() => {
        const src = document.getElementById('editor-source');
        return {
          value: src.value,
          start: src.selectionStart,
          end: src.selectionEnd,
          focused: document.activeElement === src,
          previewMatches: document.getElementById('editor-preview').innerHTML ===
            DOMPurify.sanitize(marked.parse(src.value), { USE_PROFILES: { html: true } }),
        };
      });
    }

    for (const [kind, [prefix, suffix]] of Object.entries(KINDS)) {
      it(`${kind} wraps the selection, joins the undo history and refreshes the preview`, async () => {
        await setSource('a word b', 2, 6);
        await session.editor.click(`#editor-toolbar [data-kind="${kind}"]`);
        const inserted = `${prefix}word${suffix}`;
        const got = await readSource();
        assert.equal(got.value, `a ${inserted} b`);
        assert.equal(got.start, 2 + inserted.length);
        assert.equal(got.end, 2 + inserted.length);
        assert.equal(got.focused, true);
        assert.equal(got.previewMatches, true, 'preview shows the new text');
        await session.editor.keyboard.press('Control+z');
        assert.equal((await readSource()).value, 'a word b', 'one undo step takes the insertion back');
      });

      const caretAfterPrefix = suffix !== '' && kind !== 'codeblock';
      it(`${kind} without a selection puts the caret ${caretAfterPrefix ? 'after the prefix' : 'after the insertion'}`, async () => {
        await setSource('xy', 1, 1);
        await session.editor.click(`#editor-toolbar [data-kind="${kind}"]`);
        const got = await readSource();
        assert.equal(got.value, `x${prefix}${suffix}y`);
        const caret = 1 + prefix.length + (caretAfterPrefix ? 0 : suffix.length);
        assert.equal(got.start, caret);
        assert.equal(got.end, caret);
        assert.equal(got.previewMatches, true);
      });
    }
  });

  describe('saving', () => {
    it('sends message.update to the RPC path, stores the saved text and closes 600 ms later', async () => {
      const { context, opener, editor, storage } = await openEditor({ id: '42', startText: 'old text' });
      try {
        const browserRequests = [];
        editor.on('request', (r) => {
          if (r.method() === 'POST') browserRequests.push({ url: r.url(), headers: r.headers(), body: r.postData() });
        });
        await editor.fill('#editor-source', '  Updated **text**\n\n');
        // Timestamps taken inside the page, kept by the opener.
        await editor.evaluate(() => {
          const st = document.getElementById('editor-status');
          new MutationObserver(() => {
            if (st.textContent === 'Saved! Closing…' && st.className === 'ok' && !window.opener.savedAt) {
              window.opener.savedAt = Date.now();
            }
          }).observe(st, { childList: true, characterData: true, subtree: true, attributes: true });
          const close = window.close.bind(window);
          window.close = () => {
            window.opener.closedAt = Date.now();
            close();
          };
        });
        const closed = editor.waitForEvent('close');
        await editor.click('#save-btn');
        await closed;
        const { savedAt, closedAt } = await opener.evaluate(() => ({ savedAt: window.savedAt, closedAt: window.closedAt }));
        assert.ok(savedAt, 'the status read "Saved! Closing…" in the ok style');
        assert.ok(closedAt - savedAt >= 590, `closed ${closedAt - savedAt} ms after the save (600 expected)`);

        const body = '{"jsonrpc":"2.0","method":"message.update","params":{"id":"42","content":"Updated **text**"},"id":1}';
        assert.equal(browserRequests.length, 1);
        assert.equal(new URL(browserRequests[0].url).pathname, '/rpc');
        assert.equal(browserRequests[0].headers['content-type'], 'application/json');
        assert.equal(browserRequests[0].body, body);
        const calls = stack.backend.calls();
        assert.equal(calls.length, 1);
        assert.equal(calls[0].body, body, 'the backend receives the body as the page sent it');

        assert.equal(await storage(`${SAVED}42`), 'Updated **text**');
        assert.equal(await storage(`${START}42`), null);
      } finally {
        await context.close();
      }
    });

    for (const keys of ['Control+Enter', 'Control+s', 'Meta+Enter', 'Meta+s']) {
      it(`${keys} in the source saves`, async () => {
        const { context, editor, storage } = await openEditor({ id: '7', startText: 'by keyboard' });
        try {
          const closed = editor.waitForEvent('close');
          await editor.press('#editor-source', keys).catch(() => {});
          await closed;
          assert.equal(stack.backend.calls('message.update').length, 1);
          assert.equal(await storage(`${SAVED}7`), 'by keyboard');
        } finally {
          await context.close();
        }
      });
    }

    it('keeps Save disabled while the call is in flight and sends one call', async () => {
      stack.backend.respond = () => ({ delayMs: 1200, result: {} });
      const { context, editor } = await openEditor({ id: '8', startText: 'slow' });
      try {
        const closed = editor.waitForEvent('close');
        await editor.click('#save-btn');
        assert.deepEqual(await status(editor), { text: 'Saving…', className: '' });
        assert.equal(await editor.evaluate(() => document.getElementById('save-btn').disabled), true);
        await editor.press('#editor-source', 'Control+s');
        await editor.press('#editor-source', 'Control+Enter');
        await closed;
        assert.equal(stack.backend.calls().length, 1);
      } finally {
        await context.close();
      }
    });

    for (const blank of ['', '   ', '\n\t \n']) {
      it(`refuses to save ${JSON.stringify(blank)} and sends nothing`, async () => {
        const { context, editor, storage } = await openEditor({ id: '9', startText: blank });
        try {
          await editor.click('#save-btn');
          assert.deepEqual(await status(editor), { text: 'Message cannot be empty.', className: 'err' });
          await editor.press('#editor-source', 'Control+Enter');
          await assertStaysOpen(editor, 400);
          assert.equal(stack.backend.requests.length, 0);
          assert.equal(await storage(`${START}9`), blank);
          assert.equal(await editor.evaluate(() => document.getElementById('save-btn').disabled), false);
        } finally {
          await context.close();
        }
      });
    }

    // How the call fails -> the status text after "Error: ".
    const FAILURES = [
      ['an RPC error with a message', () => ({ error: { code: -32602, message: 'Message not found' } }), /^Message not found$/],
      ['an RPC error without a message', () => ({ error: { code: -32000 } }), /^\{"code":-32000\}$/],
      ['an RPC error that is plain text', () => ({ error: 'not allowed' }), /^not allowed$/],
      ['an answer that is not JSON', () => ({ raw: 'oops' }), /JSON/],
      ['a backend that hangs up', () => ({ hangup: true }), /JSON/],
    ];

    for (const [label, respond, message] of FAILURES) {
      it(`on ${label} keeps the tab, the text and the starting key, and a second Save retries`, async () => {
        stack.backend.respond = respond;
        const { context, editor, storage } = await openEditor({ id: '11', startText: 'keep me' });
        try {
          await editor.click('#save-btn');
          await editor.waitForFunction(() => document.getElementById('editor-status').className === 'err');
          const st = await status(editor);
          assert.ok(st.text.startsWith('Error: '), st.text);
          assert.match(st.text.slice('Error: '.length), message);
          assert.equal(await editor.evaluate(() => document.getElementById('save-btn').disabled), false);
          assert.equal(await editor.inputValue('#editor-source'), 'keep me');
          await assertStaysOpen(editor);
          assert.equal(await storage(`${START}11`), 'keep me');
          assert.equal(await storage(`${SAVED}11`), null);

          stack.backend.respond = () => ({ result: {} });
          const closed = editor.waitForEvent('close');
          await editor.click('#save-btn');
          await closed;
          assert.equal(stack.backend.calls('message.update').length, 2);
          assert.equal(await storage(`${SAVED}11`), 'keep me');
          assert.equal(await storage(`${START}11`), null);
        } finally {
          await context.close();
        }
      });
    }

    it('reports a network failure', async () => {
      const { context, editor, storage } = await openEditor({ id: '12', startText: 'offline' });
      try {
        await editor.route('**/rpc', (r) => r.abort('internetdisconnected'));
        await editor.click('#save-btn');
        await editor.waitForFunction(() => document.getElementById('editor-status').className === 'err');
        assert.equal((await status(editor)).text, 'Error: Failed to fetch');
        await assertStaysOpen(editor, 300);
        assert.equal(await storage(`${START}12`), 'offline');
      } finally {
        await context.close();
      }
    });

    it('reports a backend that is not running', async () => {
      await stack.backend.stop();
      const { context, editor, storage } = await openEditor({ id: '13', startText: 'nobody home' });
      try {
        await editor.click('#save-btn');
        await editor.waitForFunction(() => document.getElementById('editor-status').className === 'err');
        assert.match((await status(editor)).text, /^Error: .*JSON/);
        await assertStaysOpen(editor, 300);
        assert.equal(await storage(`${START}13`), 'nobody home');
      } finally {
        await context.close();
        await stack.backend.start();
      }
    });

    it('reports unusable storage after the call', async () => {
      const context = await browser.newContext();
      try {
        await context.addInitScript(() => {
          Object.defineProperty(window, 'localStorage', {
            get() {
              throw new DOMException('The operation is insecure.', 'SecurityError');
            },
          });
        });
        const editor = await context.newPage();
        await editor.goto(`${stack.url}/editor?id=14`);
        assert.equal(await editor.inputValue('#editor-source'), '');
        await editor.fill('#editor-source', 'text');
        await editor.click('#save-btn');
        await editor.waitForFunction(() => document.getElementById('editor-status').className === 'err');
        assert.equal((await status(editor)).text, 'Error: The operation is insecure.');
        assert.equal(stack.backend.calls('message.update').length, 1);
      } finally {
        await context.close();
      }
    });

    it('under a prefix posts to the backend endpoint behind the front proxy', async () => {
      const front = await startPrefixProxy({ uiSock: stack.server.uiSock, rpcSock: stack.server.rpcSock, prefix: '/team/ui' });
      const { context, editor, storage } = await openEditor({
        id: '15', startText: 'mounted', origin: front.origin, editorPath: '/team/ui/editor',
      });
      try {
        const urls = [];
        editor.on('request', (r) => {
          if (r.method() === 'POST') urls.push(new URL(r.url()).pathname);
        });
        const closed = editor.waitForEvent('close');
        await editor.click('#save-btn');
        await closed;
        assert.deepEqual(urls, ['/team/rpc/rpc']);
        const calls = stack.backend.calls('message.update');
        assert.equal(calls.length, 1);
        assert.equal(calls[0].url, '/rpc');
        assert.ok(calls[0].headers['user-agent'], 'came straight from the browser through the front proxy');
        assert.equal(await storage(`${SAVED}15`), 'mounted');
      } finally {
        await context.close();
        await front.close();
      }
    });
  });

  describe('cancelling', () => {
    for (const how of ['the Cancel button', 'Escape in the source']) {
      it(`with ${how} removes the starting text and closes without saving`, async () => {
        const { context, editor, storage } = await openEditor({ id: '21', startText: 'draft' });
        try {
          await editor.fill('#editor-source', 'changed my mind');
          const closed = editor.waitForEvent('close');
          if (how === 'the Cancel button') await editor.click('text=Cancel');
          else await editor.press('#editor-source', 'Escape').catch(() => {});
          await closed;
          assert.equal(await storage(`${START}21`), null);
          assert.equal(await storage(`${SAVED}21`), null);
          assert.equal(stack.backend.requests.length, 0);
        } finally {
          await context.close();
        }
      });
    }
  });
});
