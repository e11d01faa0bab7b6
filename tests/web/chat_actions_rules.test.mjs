// Pure rules behind message actions: emoji filtering and placement, the
// context menu's placement, mention queries and upload request sizes.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { EMOJI_CATEGORIES, filterEmojiCategories, placeMenu, placePicker } from '../../web/chat/emoji_rules.js';
import { mentionQuery } from '../../web/chat/mention_autocomplete.js';
import {
  ATTACHMENT_LIMIT_BYTES, RPC_BODY_LIMIT_BYTES, largestUploadBytes, uploadRequestBytes,
} from '../../web/chat/upload_rules.js';

describe('emoji picker', () => {
  it('has the four categories in order', () => {
    assert.deepEqual(EMOJI_CATEGORIES.map((c) => [c.name, c.emoji.length]),
      [['Smileys', 42], ['Hands', 26], ['Hearts', 15], ['Objects', 28]]);
  });

  it('filters by contained text and drops empty categories', () => {
    assert.equal(filterEmojiCategories('').length, 4);
    assert.deepEqual(filterEmojiCategories('🔥'), [{ name: 'Objects', emoji: ['🔥'] }]);
    assert.deepEqual(filterEmojiCategories('no such'), []);
  });

  const view = { width: 1000, height: 800 };
  const picker = { width: 300, height: 200 };
  const cases = [
    ['above the button, left-aligned', { top: 500, bottom: 530, left: 100, right: 130 }, { top: 296, left: 100 }],
    ['below when there is no room above', { top: 100, bottom: 130, left: 100, right: 130 }, { top: 134, left: 100 }],
    ['right edges aligned near the right edge', { top: 500, bottom: 530, left: 900, right: 930 }, { top: 296, left: 630 }],
    ['never past the left margin', { top: 500, bottom: 530, left: 0, right: 20 }, { top: 296, left: 4 }],
    ['moved up to stay above the bottom', { top: 150, bottom: 700, left: 100, right: 130 }, { top: 596, left: 100 }],
  ];
  for (const [name, button, expected] of cases) {
    it(`places the picker ${name}`, () => assert.deepEqual(placePicker(button, picker, view), expected));
  }

  it('keeps a 200 px context menu inside the window', () => {
    assert.deepEqual(placeMenu(100, 100, view), { left: 100, top: 100 });
    assert.deepEqual(placeMenu(900, 700, view), { left: 700, top: 500 });
    assert.deepEqual(placeMenu(100, 5, { width: 1000, height: 150 }), { left: 100, top: 8 });
  });
});

describe('mention queries', () => {
  const cases = [
    ['@al', 3, { at: 0, query: 'al' }],
    ['hi @Bo', 6, { at: 3, query: 'bo' }],
    ['line\n@c', 7, { at: 5, query: 'c' }],
    ['mail a@b', 8, null],
    ['@bob smith', 10, null],
    ['no at', 5, null],
    ['hi @bob and more', 7, { at: 3, query: 'bob' }],
  ];
  for (const [text, caret, expected] of cases) {
    it(`${JSON.stringify(text)} at ${caret}`, () => assert.deepEqual(mentionQuery(text, caret), expected));
  }
});

describe('upload sizes', () => {
  it('counts the Base64 body inside the envelope', () => {
    const small = uploadRequestBytes({ size: 3, name: 'a.txt', type: 'text/plain', workspaceId: 1 });
    const envelope = JSON.stringify({ jsonrpc: '2.0', method: 'attachment.upload', params: { filename: 'a.txt', data: '', mime_type: 'text/plain', workspace_id: 1 }, id: 1 });
    assert.equal(small, envelope.length + 4);
    // Non-ASCII names count in UTF-8 bytes.
    assert.equal(uploadRequestBytes({ size: 0, name: 'é', type: '' }) - uploadRequestBytes({ size: 0, name: 'e', type: '' }), 1);
  });

  it('puts the largest sendable file near 7.5 MiB, well under the 25 MiB file limit', () => {
    const overhead = uploadRequestBytes({ size: 0, name: 'x.bin', type: 'application/octet-stream', workspaceId: 1 });
    const largest = largestUploadBytes(overhead);
    assert.ok(uploadRequestBytes({ size: largest, name: 'x.bin', type: 'application/octet-stream', workspaceId: 1 }) <= RPC_BODY_LIMIT_BYTES);
    assert.ok(uploadRequestBytes({ size: largest + 3, name: 'x.bin', type: 'application/octet-stream', workspaceId: 1 }) > RPC_BODY_LIMIT_BYTES);
    assert.ok(largest > 7.4 * 1024 * 1024 && largest < ATTACHMENT_LIMIT_BYTES);
  });
});
