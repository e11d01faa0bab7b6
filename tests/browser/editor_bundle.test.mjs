// Browser tests of the canvas editor script js/vendor/cordyl-editor.min.js.
//
// The script is loaded into headless Chromium from a small HTTP server on
// 127.0.0.1, so that URL checks see a real http origin. The same server
// relays WebSocket messages between clients of one room, which is enough for
// two y-websocket providers to sync through it.
//
//   OLVE_STATIC_GEN=build/static-gen node --test tests/browser/
//
// OLVE_STATIC_GEN is the folder written by web/build.mjs; CHROMIUM_PATH
// overrides /usr/bin/chromium.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const STATIC_GEN = process.env.OLVE_STATIC_GEN
  ? path.resolve(process.env.OLVE_STATIC_GEN)
  : path.join(ROOT, 'build', 'static-gen');
const BUNDLE_PATH = path.join(STATIC_GEN, 'js', 'vendor', 'cordyl-editor.min.js');
const BUNDLE_URL = '/static/js/vendor/cordyl-editor.min.js';
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const EXPECTED_MEMBERS = [
  'BubbleMenu',
  'Callout',
  'CalloutVariants',
  'Collaboration',
  'CollaborationCursor',
  'Color',
  'Editor',
  'FontFamily',
  'Highlight',
  'Image',
  'InternalEmbed',
  'Link',
  'StarterKit',
  'Subscript',
  'Superscript',
  'Table',
  'TableCell',
  'TableHeader',
  'TableRow',
  'TaskItem',
  'TaskList',
  'TextAlign',
  'TextStyle',
  'Typography',
  'Underline',
  'WebsocketProvider',
  'Y',
  'isAllowedImageSrc',
  'parseInternalUrl',
];

// Tiptap extensions and the name each one registers in an editor.
const EXTENSION_NAMES = {
  StarterKit: 'starterKit',
  BubbleMenu: 'bubbleMenu',
  Color: 'color',
  FontFamily: 'fontFamily',
  Highlight: 'highlight',
  Image: 'image',
  Link: 'link',
  Subscript: 'subscript',
  Superscript: 'superscript',
  Table: 'table',
  TableCell: 'tableCell',
  TableHeader: 'tableHeader',
  TableRow: 'tableRow',
  TaskItem: 'taskItem',
  TaskList: 'taskList',
  TextAlign: 'textAlign',
  TextStyle: 'textStyle',
  Typography: 'typography',
  Underline: 'underline',
  Collaboration: 'collaboration',
  CollaborationCursor: 'collaborationCursor',
  Callout: 'callout',
  InternalEmbed: 'internalEmbed',
};

// ---------------------------------------------------------------------------
// Test server: two pages, the bundle, and a WebSocket relay.

const BLANK_PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body></body></html>';
const EDITOR_PAGE =
  '<!doctype html><html><head><meta charset="utf-8"><title>editor</title>' +
  `<script src="${BUNDLE_URL}"></script></head><body></body></html>`;

function readFrame(buffer) {
  if (buffer.length < 2) return null;
  const fin = (buffer[0] & 0x80) !== 0;
  const opcode = buffer[0] & 0x0f;
  const masked = (buffer[1] & 0x80) !== 0;
  let length = buffer[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    offset = 10;
  }
  let mask = null;
  if (masked) {
    if (buffer.length < offset + 4) return null;
    mask = buffer.subarray(offset, offset + 4);
    offset += 4;
  }
  if (buffer.length < offset + length) return null;
  const payload = Buffer.from(buffer.subarray(offset, offset + length));
  if (mask) for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
  return { fin, opcode, payload, size: offset + length };
}

function encodeFrame(opcode, payload) {
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x80 | opcode, payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(payload.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([header, payload]);
}

// Forwards every data frame of a client to the other clients of its room
// (the request path). The clients answer each other's sync messages.
function relayWebSocket(req, socket, rooms, sockets) {
  const key = req.headers['sec-websocket-key'];
  if (!key || String(req.headers.upgrade).toLowerCase() !== 'websocket') {
    socket.destroy();
    return;
  }
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  sockets.add(socket);
  if (!rooms.has(req.url)) rooms.set(req.url, new Set());
  const room = rooms.get(req.url);
  room.add(socket);
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let frame = readFrame(pending); frame !== null; frame = readFrame(pending)) {
      pending = pending.subarray(frame.size);
      if (frame.opcode === 0x8) {
        socket.end(encodeFrame(0x8, Buffer.alloc(0)));
        return;
      }
      if (frame.opcode === 0x9) {
        socket.write(encodeFrame(0xa, frame.payload));
      } else if ((frame.opcode === 0x1 || frame.opcode === 0x2) && frame.fin) {
        for (const peer of room) if (peer !== socket) peer.write(encodeFrame(frame.opcode, frame.payload));
      }
    }
  });
  socket.on('close', () => {
    room.delete(socket);
    sockets.delete(socket);
  });
  socket.on('error', () => socket.destroy());
}

async function startServer(bundle) {
  const rooms = new Map();
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://127.0.0.1').pathname;
    const send = (status, type, body) => {
      res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
      res.end(body);
    };
    if (pathname === '/blank') send(200, 'text/html; charset=utf-8', BLANK_PAGE);
    else if (pathname === '/editor') send(200, 'text/html; charset=utf-8', EDITOR_PAGE);
    else if (pathname === BUNDLE_URL) send(200, 'text/javascript', bundle);
    else send(404, 'text/plain', 'not found');
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('upgrade', (req, socket) => relayWebSocket(req, socket, rooms, sockets));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    port: server.address().port,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}

// ---------------------------------------------------------------------------
// Browser fixture.

let server;
let browser;
let page;
const pageProblems = [];

async function openPage(pathname, problems) {
  const p = await browser.newPage();
  p.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  p.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') problems.push(`${msg.type()}: ${msg.text()}`);
  });
  await p.goto(`${server.origin}${pathname}`, { waitUntil: 'load' });
  return p;
}

before(async () => {
  let bundle;
  try {
    bundle = await readFile(BUNDLE_PATH);
  } catch (err) {
    throw new Error(`cannot read ${BUNDLE_PATH} (run node web/build.mjs first): ${err.message}`);
  }
  server = await startServer(bundle);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  page = await openPage('/editor', pageProblems);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// In-page helpers, installed on demand. They build an editor with the
// starter kit and the two own node types, and describe rendered HTML as
// plain data so that attribute order does not matter.
async function installHelpers() {
  await page.evaluate(() => {
    if (window.testHelpers) return;
    const { Editor, StarterKit, Callout, InternalEmbed } = window.CordylEditor;
    const describeElement = (el) => ({
      tag: el.tagName.toLowerCase(),
      classes: [...el.classList].sort(),
      attrs: Object.fromEntries(
        [...el.attributes].filter((a) => a.name !== 'class').map((a) => [a.name, a.value]),
      ),
      childCount: el.childNodes.length,
      text: el.textContent,
    });
    window.testHelpers = {
      makeEditor(content) {
        const element = document.createElement('div');
        document.body.append(element);
        const editor = new Editor({ element, extensions: [StarterKit, Callout, InternalEmbed], content });
        const destroy = editor.destroy.bind(editor);
        editor.destroy = () => {
          destroy();
          element.remove();
        };
        return editor;
      },
      describeHtml(html) {
        const template = document.createElement('template');
        template.innerHTML = html;
        return [...template.content.children].map(describeElement);
      },
      // Puts the cursor right after the first occurrence of `needle`.
      placeCursorIn(editor, needle) {
        let target = null;
        editor.state.doc.descendants((node, pos) => {
          if (target === null && node.isText && node.text.includes(needle)) {
            target = pos + node.text.indexOf(needle) + needle.length;
          }
        });
        if (target === null) throw new Error(`no text ${needle}`);
        editor.commands.setTextSelection(target);
      },
    };
  });
}

// ---------------------------------------------------------------------------

describe('script loading', () => {
  it('loads without errors or warnings', () => {
    assert.deepEqual(pageProblems, []);
  });

  it('defines CordylEditor as its only new global', async () => {
    const problems = [];
    const blank = await openPage('/blank', problems);
    try {
      const before = await blank.evaluate(() => Object.getOwnPropertyNames(window));
      await blank.addScriptTag({ url: BUNDLE_URL });
      const after = await blank.evaluate(() => Object.getOwnPropertyNames(window));
      const added = after.filter((name) => !before.includes(name));
      // Yjs marks the window so that a second copy of itself can warn; it is
      // part of the library, not a member of the script's interface.
      assert.deepEqual(added.filter((name) => name !== '__ $YJS$ __'), ['CordylEditor']);
      assert.deepEqual(problems, []);
    } finally {
      await blank.close();
    }
  });

  it('exposes exactly the editor members', async () => {
    const members = await page.evaluate(() => Object.keys(window.CordylEditor).sort());
    assert.deepEqual(members, EXPECTED_MEMBERS);
  });

  it('exposes each extension under the name it registers', async () => {
    const names = await page.evaluate(
      (keys) => Object.fromEntries(keys.map((key) => [key, window.CordylEditor[key]?.name ?? null])),
      Object.keys(EXTENSION_NAMES),
    );
    assert.deepEqual(names, EXTENSION_NAMES);
  });

  it('exposes the editor class, Yjs and the WebSocket provider', async () => {
    const facts = await page.evaluate(() => {
      const { Editor, Y, WebsocketProvider, CalloutVariants, parseInternalUrl, isAllowedImageSrc } =
        window.CordylEditor;
      const doc = new Y.Doc();
      doc.getText('t').insert(0, 'abc');
      const copy = new Y.Doc();
      Y.applyUpdate(copy, Y.encodeStateAsUpdate(doc));
      return {
        editorIsClass: typeof Editor === 'function' && typeof Editor.prototype.setEditable === 'function',
        yjsRoundTrip: copy.getText('t').toString(),
        providerIsClass: typeof WebsocketProvider === 'function',
        variants: CalloutVariants,
        variantsIsArray: Array.isArray(CalloutVariants),
        functions: [typeof parseInternalUrl, typeof isAllowedImageSrc],
      };
    });
    assert.deepEqual(facts, {
      editorIsClass: true,
      yjsRoundTrip: 'abc',
      providerIsClass: true,
      variants: ['info', 'warn', 'success', 'tip'],
      variantsIsArray: true,
      functions: ['function', 'function'],
    });
  });
});

describe('parseInternalUrl', () => {
  const canvas = (refId) => ({ kind: 'canvas', refId, channelId: 0 });
  const message = (channelId, refId) => ({ kind: 'message', refId, channelId });

  // [description, input (a function of the page origin), expected]
  const CASES = [
    ['page-relative canvas path', () => '/canvas/42', canvas(42)],
    ['canvas path without a leading slash', () => 'canvas/42', canvas(42)],
    ['absolute canvas URL of the page origin', (o) => `${o}/canvas/42`, canvas(42)],
    ['canvas under a mount prefix', () => '/team/ui/canvas/7', canvas(7)],
    ['canvas followed by a slash', () => '/canvas/42/', canvas(42)],
    ['canvas followed by more segments', () => '/canvas/42/edit', canvas(42)],
    ['canvas with a query', () => '/canvas/42?mode=view', canvas(42)],
    ['canvas with a fragment', () => '/canvas/42#heading', canvas(42)],
    ['canvas id with leading zeros', () => '/canvas/0012', canvas(12)],
    ['letter right after the canvas digits', () => '/canvas/42a', null],
    ['canvas without an id', () => '/canvas/', null],
    ['canvas with a non-numeric id', () => '/canvas/abc', null],
    ['plural canvas segment', () => '/canvases/42', null],
    ['canvas segment only as a suffix of another word', () => '/mycanvas/42', null],
    ['canvas on another host', () => 'https://elsewhere.example/canvas/42', null],
    ['canvas on the same host with another port', (o) => `${o.replace(/:\d+$/, '')}:1/canvas/42`, null],
    ['canvas on another name of the same machine', (o) => o.replace('127.0.0.1', 'localhost') + '/canvas/42', null],
    ['protocol-relative canvas link to another host', () => '//elsewhere.example/canvas/42', null],
    ['plural channel message segments', () => '/channels/5/messages/9', message(5, 9)],
    ['singular channel message segments', () => '/channel/5/message/9', message(5, 9)],
    ['mixed channel message segments', () => '/channels/5/message/9', message(5, 9)],
    ['absolute channel message URL', (o) => `${o}/channels/5/messages/9`, message(5, 9)],
    ['channel message with a thread segment', () => '/channels/5/messages/9/thread', message(5, 9)],
    ['channel message with a query', () => '/channels/5/messages/9?highlight=1', message(5, 9)],
    ['channel message under a mount prefix', () => '/ui/channels/5/messages/9', message(5, 9)],
    ['letter after the message digits', () => '/channels/5/messages/9x', null],
    ['channel without a message', () => '/channels/5/messages', null],
    ['channel alone', () => '/channels/5', null],
    ['archives link', () => '/archives/5/9', message(5, 9)],
    ['archives link with a query', () => '/archives/5/9?thread=3', message(5, 9)],
    ['archives link followed by a slash', () => '/archives/5/9/', message(5, 9)],
    ['archives link without a message', () => '/archives/5', null],
    ['letter after the archives digits', () => '/archives/5/9z', null],
    ['archives on another host', () => 'https://elsewhere.example/archives/5/9', null],
    ['canvas segment wins over a channel message', () => '/channels/5/messages/9/canvas/3', canvas(3)],
    ['channel message wins over archives', () => '/archives/1/2/channels/5/messages/9', message(5, 9)],
    ['site root', () => '/', null],
    ['empty text', () => '', null],
    ['unparsable absolute URL', () => 'http://[bad', null],
    ['javascript URL', () => 'javascript:alert(1)', null],
    ['data URL', () => 'data:text/plain,/canvas/42', null],
  ];

  it('resolves URL texts against the page origin', async () => {
    const inputs = CASES.map(([, input]) => input(server.origin));
    const results = await page.evaluate(
      (texts) => texts.map((text) => window.CordylEditor.parseInternalUrl(text)),
      inputs,
    );
    const failures = [];
    CASES.forEach(([description, , expected], i) => {
      try {
        assert.deepEqual(results[i], expected);
      } catch {
        failures.push(`${description} (${inputs[i]}): got ${JSON.stringify(results[i])}, want ${JSON.stringify(expected)}`);
      }
    });
    assert.deepEqual(failures, []);
  });

  it('gives null for values that are not URL texts', async () => {
    const results = await page.evaluate(() =>
      [null, undefined, 42, {}, ['/canvas/42']].map((value) => window.CordylEditor.parseInternalUrl(value)),
    );
    assert.deepEqual(results, [null, null, null, null, null]);
  });

  it('accepts URL objects of the page origin', async () => {
    const result = await page.evaluate(() =>
      window.CordylEditor.parseInternalUrl(new URL('/archives/3/4', window.location.href)),
    );
    assert.deepEqual(result, message(3, 4));
  });
});

describe('isAllowedImageSrc', () => {
  // [description, input (a function of the page origin), expected]
  const CASES = [
    ['page-relative attachment path', () => '/api/attachment/17', true],
    ['absolute attachment URL of the page origin', (o) => `${o}/api/attachment/17`, true],
    ['attachment under a mount prefix', () => '/team/ui/api/attachment/17', true],
    ['attachment with a query', () => '/api/attachment/17?download=1', true],
    ['attachment with a fragment', () => '/api/attachment/17#x', true],
    ['attachment with a trailing slash', () => '/api/attachment/17/', false],
    ['attachment with a non-numeric id', () => '/api/attachment/abc', false],
    ['attachment id followed by letters', () => '/api/attachment/17x', false],
    ['attachment id with a file name', () => '/api/attachment/17.png', false],
    ['attachment without an id', () => '/api/attachment/', false],
    ['attachment followed by another segment', () => '/api/attachment/17/thumb', false],
    ['plural attachments route', () => '/api/attachments/17', false],
    ['attachment route without the api segment', () => '/attachment/17', false],
    ['other same-origin image', () => '/static/favicon.svg', false],
    ['attachment on another host', () => 'https://elsewhere.example/api/attachment/17', false],
    ['attachment on another name of the same machine', (o) => o.replace('127.0.0.1', 'localhost') + '/api/attachment/17', false],
    ['protocol-relative attachment on another host', () => '//elsewhere.example/api/attachment/17', false],
    ['https attachment on the page host', (o) => o.replace('http:', 'https:') + '/api/attachment/17', false],
    ['data URL', () => 'data:image/png;base64,iVBORw0KGgo=', false],
    ['data URL that mentions the attachment route', () => 'data:text/plain,/api/attachment/17', false],
    ['blob URL of the page origin', (o) => `blob:${o}/0b9c1a6e-2f7e-4a59-9d4c-1f0a3e5b7c21`, true],
    ['blob URL of another origin', () => 'blob:https://elsewhere.example/0b9c1a6e', true],
    ['bare blob scheme', () => 'blob:', true],
    ['javascript URL', () => 'javascript:alert(1)', false],
    ['unparsable absolute URL', () => 'http://[bad/api/attachment/17', false],
    ['empty text', () => '', false],
  ];

  it('accepts blob sources and same-origin attachments only', async () => {
    const inputs = CASES.map(([, input]) => input(server.origin));
    const results = await page.evaluate(
      (texts) => texts.map((text) => window.CordylEditor.isAllowedImageSrc(text)),
      inputs,
    );
    const failures = CASES.flatMap(([description, , expected], i) =>
      results[i] === expected ? [] : [`${description} (${inputs[i]}): got ${results[i]}, want ${expected}`],
    );
    assert.deepEqual(failures, []);
  });

  it('refuses values that are not texts', async () => {
    const results = await page.evaluate(() =>
      [
        null,
        undefined,
        17,
        ['/api/attachment/17'],
        { toString: () => '/api/attachment/17' },
        new URL('/api/attachment/17', window.location.href),
      ].map((value) => window.CordylEditor.isAllowedImageSrc(value)),
    );
    assert.deepEqual(results, [false, false, false, false, false, false]);
  });
});

describe('Callout node', () => {
  before(installHelpers);

  const callout = (variant, text = 'body') => ({
    type: 'doc',
    content: [
      {
        type: 'callout',
        attrs: { variant },
        content: [{ type: 'paragraph', content: [{ type: 'text', text }] }],
      },
    ],
  });

  // [description, HTML, expected variant]
  const PARSE_CASES = [
    ['info', '<div class="callout" data-variant="info"><p>body</p></div>', 'info'],
    ['warn', '<div class="callout" data-variant="warn"><p>body</p></div>', 'warn'],
    ['success', '<div class="callout" data-variant="success"><p>body</p></div>', 'success'],
    ['tip', '<div class="callout" data-variant="tip"><p>body</p></div>', 'tip'],
    ['unknown variant', '<div class="callout" data-variant="danger"><p>body</p></div>', 'info'],
    ['variant in capitals', '<div class="callout" data-variant="WARN"><p>body</p></div>', 'info'],
    ['empty variant', '<div class="callout" data-variant=""><p>body</p></div>', 'info'],
    ['no variant attribute', '<div class="callout"><p>body</p></div>', 'info'],
    ['variant class without attribute', '<div class="callout callout-tip"><p>body</p></div>', 'info'],
    ['attribute wins over class', '<div class="callout callout-tip" data-variant="success"><p>body</p></div>', 'success'],
    ['bare text inside', '<div class="callout" data-variant="tip">body</div>', 'tip'],
  ];

  for (const [description, html, variant] of PARSE_CASES) {
    it(`parses and renders a callout: ${description}`, async () => {
      const out = await page.evaluate((content) => {
        const editor = window.testHelpers.makeEditor(content);
        try {
          return { json: editor.getJSON(), rendered: window.testHelpers.describeHtml(editor.getHTML()) };
        } finally {
          editor.destroy();
        }
      }, html);
      assert.deepEqual(out.json, callout(variant));
      assert.equal(out.rendered.length, 1);
      const [div] = out.rendered;
      assert.equal(div.tag, 'div');
      assert.deepEqual(div.classes, ['callout', `callout-${variant}`]);
      assert.deepEqual(div.attrs, { 'data-variant': variant });
      assert.equal(div.text, 'body');
    });
  }

  it('keeps several paragraphs inside one callout', async () => {
    const json = await page.evaluate(() => {
      const editor = window.testHelpers.makeEditor(
        '<div class="callout" data-variant="warn"><p>one</p><p>two</p></div><p>after</p>',
      );
      try {
        return editor.getJSON();
      } finally {
        editor.destroy();
      }
    });
    assert.deepEqual(
      json.content.map((n) => [n.type, n.attrs?.variant, n.content.length]),
      [
        ['callout', 'warn', 2],
        ['paragraph', undefined, 1],
      ],
    );
  });

  it('does not take a div without the callout class for a callout', async () => {
    const json = await page.evaluate(() => {
      const editor = window.testHelpers.makeEditor('<div class="note" data-variant="warn"><p>body</p></div>');
      try {
        return editor.getJSON();
      } finally {
        editor.destroy();
      }
    });
    assert.deepEqual(json.content.map((n) => n.type), ['paragraph']);
  });

  it('is a defining block node holding paragraphs', async () => {
    const spec = await page.evaluate(() => {
      const editor = window.testHelpers.makeEditor('');
      try {
        const type = editor.schema.nodes.callout;
        return {
          group: type.spec.group,
          content: type.spec.content,
          defining: type.spec.defining === true,
          isBlock: type.isBlock,
          defaultVariant: type.create(null, editor.schema.nodes.paragraph.create()).attrs.variant,
        };
      } finally {
        editor.destroy();
      }
    });
    assert.deepEqual(spec, {
      group: 'block',
      content: 'paragraph+',
      defining: true,
      isBlock: true,
      defaultVariant: 'info',
    });
  });
});

describe('InternalEmbed node', () => {
  before(installHelpers);

  const embed = (kind, refId, channelId) => ({ kind, refId, channelId });

  // [description, HTML, expected attributes, expected data-channel in the output]
  const CASES = [
    ['message embed', '<div class="internal-embed" data-kind="message" data-ref="9" data-channel="5"></div>', embed('message', 9, 5), '5'],
    ['canvas embed', '<div class="internal-embed" data-kind="canvas" data-ref="42"></div>', embed('canvas', 42, 0), null],
    ['explicit zero channel', '<div class="internal-embed" data-kind="canvas" data-ref="42" data-channel="0"></div>', embed('canvas', 42, 0), null],
    ['unknown kind', '<div class="internal-embed" data-kind="board" data-ref="3"></div>', embed('canvas', 3, 0), null],
    ['kind in capitals', '<div class="internal-embed" data-kind="Message" data-ref="3" data-channel="4"></div>', embed('canvas', 3, 4), '4'],
    ['missing kind', '<div class="internal-embed" data-ref="3"></div>', embed('canvas', 3, 0), null],
    ['missing reference', '<div class="internal-embed" data-kind="message" data-channel="4"></div>', embed('message', 0, 4), '4'],
    ['non-numeric reference', '<div class="internal-embed" data-kind="canvas" data-ref="abc"></div>', embed('canvas', 0, 0), null],
    ['reference with trailing letters', '<div class="internal-embed" data-kind="canvas" data-ref="12abc"></div>', embed('canvas', 0, 0), null],
    ['negative reference', '<div class="internal-embed" data-kind="canvas" data-ref="-3"></div>', embed('canvas', 0, 0), null],
    ['fractional reference', '<div class="internal-embed" data-kind="canvas" data-ref="1.5"></div>', embed('canvas', 0, 0), null],
    ['reference with leading zeros', '<div class="internal-embed" data-kind="canvas" data-ref="007"></div>', embed('canvas', 7, 0), null],
    ['non-numeric channel', '<div class="internal-embed" data-kind="message" data-ref="9" data-channel="general"></div>', embed('message', 9, 0), null],
    ['no attributes at all', '<div class="internal-embed"></div>', embed('canvas', 0, 0), null],
  ];

  for (const [description, html, attrs, channelAttr] of CASES) {
    it(`parses and renders an embed: ${description}`, async () => {
      const out = await page.evaluate((content) => {
        const editor = window.testHelpers.makeEditor(content);
        try {
          return { json: editor.getJSON(), rendered: window.testHelpers.describeHtml(editor.getHTML()) };
        } finally {
          editor.destroy();
        }
      }, html);
      assert.deepEqual(out.json, { type: 'doc', content: [{ type: 'internalEmbed', attrs }] });
      assert.equal(out.rendered.length, 1);
      const [div] = out.rendered;
      assert.equal(div.tag, 'div');
      assert.deepEqual(div.classes, ['internal-embed']);
      assert.equal(div.childCount, 0);
      const expectedAttrs = { 'data-kind': attrs.kind, 'data-ref': String(attrs.refId) };
      if (channelAttr !== null) expectedAttrs['data-channel'] = channelAttr;
      assert.deepEqual(div.attrs, expectedAttrs);
    });
  }

  it('does not take a div without the internal-embed class for an embed', async () => {
    const json = await page.evaluate(() => {
      const editor = window.testHelpers.makeEditor('<div class="embed" data-kind="canvas" data-ref="4"></div><p>x</p>');
      try {
        return editor.getJSON();
      } finally {
        editor.destroy();
      }
    });
    assert.ok(json.content.every((n) => n.type !== 'internalEmbed'));
  });

  it('is an atomic, selectable, draggable block node', async () => {
    const spec = await page.evaluate(() => {
      const editor = window.testHelpers.makeEditor('');
      try {
        const type = editor.schema.nodes.internalEmbed;
        return {
          group: type.spec.group,
          isAtom: type.isAtom,
          isLeaf: type.isLeaf,
          isBlock: type.isBlock,
          selectable: type.spec.selectable,
          draggable: type.spec.draggable,
          defaults: type.create().attrs,
        };
      } finally {
        editor.destroy();
      }
    });
    assert.deepEqual(spec, {
      group: 'block',
      isAtom: true,
      isLeaf: true,
      isBlock: true,
      selectable: true,
      draggable: true,
      defaults: { kind: 'canvas', refId: 0, channelId: 0 },
    });
  });
});

describe('editor commands', () => {
  before(installHelpers);

  // Runs `steps` (names of commands with arguments) on an editor started
  // from `content` with the cursor in the text `cursor`, and reports each
  // command's result, the document and the rendered HTML.
  async function run(content, cursor, steps) {
    return page.evaluate(
      ({ content, cursor, steps }) => {
        const textOf = (node) => node.text ?? (node.content || []).map(textOf).join('');
        const editor = window.testHelpers.makeEditor(content);
        try {
          if (cursor) window.testHelpers.placeCursorIn(editor, cursor);
          const results = steps.map(([name, ...args]) => editor.commands[name](...args));
          return {
            results,
            blocks: editor.getJSON().content.map((n) => ({
              type: n.type,
              attrs: n.attrs,
              texts: (n.content || []).map(textOf),
            })),
            rendered: window.testHelpers.describeHtml(editor.getHTML()),
          };
        } finally {
          editor.destroy();
        }
      },
      { content, cursor, steps },
    );
  }

  const calloutBlock = (variant, ...texts) => ({ type: 'callout', attrs: { variant }, texts });

  // [description, start HTML, cursor text, steps, expected results, expected blocks]
  const CALLOUT_CASES = [
    ['setCallout wraps with the given variant', '<p>hello</p>', 'hello', [['setCallout', 'warn']], [true], [calloutBlock('warn', 'hello')]],
    ['setCallout defaults to info', '<p>hello</p>', 'hello', [['setCallout']], [true], [calloutBlock('info', 'hello')]],
    ['setCallout with an unknown variant uses info', '<p>hello</p>', 'hello', [['setCallout', 'danger']], [true], [calloutBlock('info', 'hello')]],
    ['setCallout wraps only the paragraph with the cursor', '<p>one</p><p>two</p>', 'two', [['setCallout', 'tip']], [true], [{ type: 'paragraph' }, calloutBlock('tip', 'two')]],
    ['setCallout inside a callout does not nest', '<div class="callout" data-variant="tip"><p>hello</p></div>', 'hello', [['setCallout', 'warn']], [false], [calloutBlock('tip', 'hello')]],
    ['toggleCallout wraps a paragraph', '<p>hello</p>', 'hello', [['toggleCallout', 'success']], [true], [calloutBlock('success', 'hello')]],
    ['toggleCallout defaults to info', '<p>hello</p>', 'hello', [['toggleCallout']], [true], [calloutBlock('info', 'hello')]],
    ['toggleCallout twice restores the paragraph', '<p>hello</p>', 'hello', [['toggleCallout', 'tip'], ['toggleCallout', 'tip']], [true, true], [{ type: 'paragraph' }]],
    ['toggleCallout unwraps a callout of the same variant', '<div class="callout" data-variant="warn"><p>hello</p></div>', 'hello', [['toggleCallout', 'warn']], [true], [{ type: 'paragraph' }]],
    ['toggleCallout switches a callout of another variant', '<div class="callout" data-variant="info"><p>hello</p></div>', 'hello', [['toggleCallout', 'warn']], [true], [calloutBlock('warn', 'hello')]],
    ['updateCalloutVariant changes the surrounding callout', '<div class="callout" data-variant="info"><p>one</p><p>two</p></div>', 'two', [['updateCalloutVariant', 'success']], [true], [calloutBlock('success', 'one', 'two')]],
    ['updateCalloutVariant leaves other callouts alone', '<div class="callout" data-variant="info"><p>one</p></div><div class="callout" data-variant="tip"><p>two</p></div>', 'one', [['updateCalloutVariant', 'warn']], [true], [calloutBlock('warn', 'one'), calloutBlock('tip', 'two')]],
    ['updateCalloutVariant outside a callout does nothing', '<p>hello</p>', 'hello', [['updateCalloutVariant', 'warn']], [false], [{ type: 'paragraph' }]],
    ['updateCalloutVariant with an unknown variant uses info', '<div class="callout" data-variant="tip"><p>hello</p></div>', 'hello', [['updateCalloutVariant', 'bogus']], [true], [calloutBlock('info', 'hello')]],
  ];

  for (const [description, content, cursor, steps, results, blocks] of CALLOUT_CASES) {
    it(description, async () => {
      const out = await run(content, cursor, steps);
      assert.deepEqual(out.results, results);
      assert.deepEqual(
        out.blocks.map((b) => (b.type === 'callout' ? { type: b.type, attrs: b.attrs, texts: b.texts } : { type: b.type })),
        blocks.map((b) => (b.type === 'callout' ? b : { type: b.type })),
      );
      // What is rendered follows the document.
      const renderedCallouts = out.rendered.filter((el) => el.classes.includes('callout'));
      assert.deepEqual(
        renderedCallouts.map((el) => [el.classes, el.attrs['data-variant']]),
        blocks
          .filter((b) => b.type === 'callout')
          .map((b) => [['callout', `callout-${b.attrs.variant}`], b.attrs.variant]),
      );
    });
  }

  // [description, arguments, expected attributes, expected data-channel]
  const EMBED_CASES = [
    ['insertInternalEmbed of a message', ['message', 9, 5], embedAttrs('message', 9, 5), '5'],
    ['insertInternalEmbed of a canvas defaults the channel to 0', ['canvas', 42], embedAttrs('canvas', 42, 0), null],
    ['insertInternalEmbed with channel 0 writes no channel', ['message', 9, 0], embedAttrs('message', 9, 0), null],
    ['insertInternalEmbed with an unknown kind inserts a canvas', ['board', 3], embedAttrs('canvas', 3, 0), null],
  ];

  function embedAttrs(kind, refId, channelId) {
    return { kind, refId, channelId };
  }

  for (const [description, args, attrs, channelAttr] of EMBED_CASES) {
    it(description, async () => {
      const out = await run('<p>before</p>', 'before', [['insertInternalEmbed', ...args]]);
      assert.deepEqual(out.results, [true]);
      const embeds = out.blocks.filter((b) => b.type === 'internalEmbed');
      assert.deepEqual(embeds.map((b) => b.attrs), [attrs]);
      const rendered = out.rendered.filter((el) => el.classes.includes('internal-embed'));
      assert.equal(rendered.length, 1);
      const expected = { 'data-kind': attrs.kind, 'data-ref': String(attrs.refId) };
      if (channelAttr !== null) expected['data-channel'] = channelAttr;
      assert.deepEqual(rendered[0].attrs, expected);
      assert.ok(out.blocks.some((b) => b.type === 'paragraph' && b.texts.join('').includes('before')));
    });
  }

  it('keeps an embed made from a parsed link through an HTML round trip', async () => {
    const out = await page.evaluate(() => {
      const { parseInternalUrl } = window.CordylEditor;
      const link = parseInternalUrl('/channels/12/messages/345');
      const first = window.testHelpers.makeEditor('<p>x</p>');
      first.commands.insertInternalEmbed(link.kind, link.refId, link.channelId);
      const html = first.getHTML();
      first.destroy();
      const second = window.testHelpers.makeEditor(html);
      try {
        return second.getJSON().content.filter((n) => n.type === 'internalEmbed').map((n) => n.attrs);
      } finally {
        second.destroy();
      }
    });
    assert.deepEqual(out, [{ kind: 'message', refId: 345, channelId: 12 }]);
  });
});

describe('shared editing', () => {
  it('builds an editor with every extension of the script', async () => {
    const problems = [];
    const fresh = await openPage('/editor', problems);
    try {
      const out = await fresh.evaluate(() => {
        const E = window.CordylEditor;
        const element = document.createElement('div');
        const menu = document.createElement('div');
        document.body.append(element, menu);
        const doc = new E.Y.Doc();
        const provider = new E.WebsocketProvider('ws://127.0.0.1:9/unused', 'room', doc, { connect: false });
        const editor = new E.Editor({
          element,
          extensions: [
            E.StarterKit.configure({ history: false }),
            E.BubbleMenu.configure({ element: menu }),
            E.TextStyle,
            E.Color,
            E.FontFamily,
            E.Highlight.configure({ multicolor: true }),
            E.Image,
            E.Link.configure({ openOnClick: false }),
            E.Subscript,
            E.Superscript,
            E.Table.configure({ resizable: true }),
            E.TableRow,
            E.TableHeader,
            E.TableCell,
            E.TaskList,
            E.TaskItem.configure({ nested: true }),
            E.TextAlign.configure({ types: ['heading', 'paragraph'] }),
            E.Typography,
            E.Underline,
            E.Callout,
            E.InternalEmbed,
            E.Collaboration.configure({ document: doc }),
            E.CollaborationCursor.configure({ provider, user: { name: 'Ada', color: '#0d6efd' } }),
          ],
        });
        editor.commands.setContent(
          '<h2 style="text-align: center">Title</h2>' +
            '<p><u>u</u> <sub>2</sub> <sup>3</sup> <mark data-color="#ff0">m</mark> ' +
            '<span style="color: #ff0000; font-family: serif">c</span> <a href="/canvas/1">l</a></p>' +
            '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li></ul>' +
            '<table><tbody><tr><th><p>h</p></th></tr><tr><td><p>d</p></td></tr></tbody></table>' +
            '<img src="/api/attachment/5">' +
            '<div class="callout" data-variant="tip"><p>note</p></div>' +
            '<div class="internal-embed" data-kind="canvas" data-ref="8"></div>',
        );
        const types = new Set();
        const marks = new Set();
        editor.state.doc.descendants((node) => {
          types.add(node.type.name);
          for (const mark of node.marks) marks.add(mark.type.name);
        });
        const result = {
          extensions: editor.extensionManager.extensions.map((e) => e.name),
          types: [...types].sort(),
          marks: [...marks].sort(),
          sharedFragmentLength: doc.getXmlFragment('default').length,
          awarenessUser: provider.awareness.getLocalState()?.user?.name ?? null,
          centered: editor.getHTML().includes('text-align: center'),
        };
        editor.destroy();
        provider.destroy();
        return result;
      });
      for (const name of [
        'starterKit', 'bubbleMenu', 'textStyle', 'color', 'fontFamily', 'highlight', 'image', 'link',
        'subscript', 'superscript', 'table', 'tableRow', 'tableHeader', 'tableCell', 'taskList', 'taskItem',
        'textAlign', 'typography', 'underline', 'callout', 'internalEmbed', 'collaboration', 'collaborationCursor',
      ]) {
        assert.ok(out.extensions.includes(name), `extension ${name} is registered`);
      }
      for (const type of ['callout', 'heading', 'image', 'internalEmbed', 'table', 'tableCell', 'tableHeader', 'taskItem', 'taskList']) {
        assert.ok(out.types.includes(type), `document holds a ${type}`);
      }
      assert.deepEqual(out.marks, ['highlight', 'link', 'subscript', 'superscript', 'textStyle', 'underline']);
      assert.equal(out.sharedFragmentLength, 7, 'every top-level block is in the Yjs document');
      assert.equal(out.awarenessUser, 'Ada');
      assert.equal(out.centered, true);
      assert.deepEqual(problems, []);
    } finally {
      await fresh.close();
    }
  });

  it('syncs two editors through WebSocket providers', async () => {
    const problems = [];
    const fresh = await openPage('/editor', problems);
    try {
      const room = `canvas-${Date.now()}`;
      const out = await fresh.evaluate(
        async ({ wsUrl, room }) => {
          const E = window.CordylEditor;
          const waitFor = (check, what) =>
            new Promise((resolve, reject) => {
              const started = Date.now();
              const poll = () => {
                if (check()) resolve();
                else if (Date.now() - started > 10000) reject(new Error(`timed out waiting for ${what}`));
                else setTimeout(poll, 20);
              };
              poll();
            });
          const peers = ['Ada', 'Grace'].map((name) => {
            const doc = new E.Y.Doc();
            const provider = new E.WebsocketProvider(wsUrl, room, doc, { disableBc: true });
            const element = document.createElement('div');
            document.body.append(element);
            const editor = new E.Editor({
              element,
              extensions: [
                E.StarterKit.configure({ history: false }),
                E.Callout,
                E.InternalEmbed,
                E.Collaboration.configure({ document: doc }),
                E.CollaborationCursor.configure({ provider, user: { name, color: '#198754' } }),
              ],
            });
            return { name, doc, provider, editor };
          });
          const [ada, grace] = peers;
          await waitFor(() => peers.every((p) => p.provider.wsconnected), 'both providers to connect');
          ada.editor.commands.setContent(
            '<div class="callout" data-variant="warn"><p>shared</p></div>' +
              '<div class="internal-embed" data-kind="message" data-ref="9" data-channel="5"></div>',
          );
          await waitFor(() => grace.editor.getHTML().includes('shared'), 'the text to reach the second editor');
          // The cursor is shared only while its editor has the focus.
          grace.editor.commands.focus(3);
          grace.editor.commands.updateCalloutVariant('success');
          await waitFor(() => ada.editor.getJSON().content[0]?.attrs?.variant === 'success', 'the variant change to come back');
          await waitFor(
            () => [...ada.provider.awareness.getStates().values()].some((s) => s.user?.name === 'Grace'),
            'the second user to appear in the first awareness',
          );
          await waitFor(
            () => ada.editor.view.dom.querySelector('.collaboration-cursor__caret') !== null,
            "the second user's cursor to be drawn in the first editor",
          );
          const caret = ada.editor.view.dom.querySelector('.collaboration-cursor__caret');
          const result = {
            grace: grace.editor.getJSON(),
            ada: ada.editor.getJSON(),
            caretLabel: caret.textContent,
          };
          for (const p of peers) {
            p.editor.destroy();
            p.provider.destroy();
          }
          return result;
        },
        { wsUrl: `ws://127.0.0.1:${server.port}/yjs`, room },
      );
      const expected = {
        type: 'doc',
        content: [
          {
            type: 'callout',
            attrs: { variant: 'success' },
            content: [{ type: 'paragraph', content: [{ type: 'text', text: 'shared' }] }],
          },
          { type: 'internalEmbed', attrs: { kind: 'message', refId: 9, channelId: 5 } },
        ],
      };
      assert.deepEqual(out.grace, expected);
      assert.deepEqual(out.ada, expected);
      assert.equal(out.caretLabel, 'Grace');
      assert.deepEqual(problems, []);
    } finally {
      await fresh.close();
    }
  });
});
