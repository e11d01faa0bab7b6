// The chat client's pure rules: routes, display formats, grouping and
// truncation, reconnect delays, sequence numbers, first-run validation.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { escapeHtml } from '../../web/shared/html.js';
import { formatRoute, parseRoute } from '../../web/chat/routes.js';
import {
  AVATAR_PALETTE, dateStr, formatSize, groupReactions, initials, isCompact, isLongMessage, replyLabel, typingLine,
  unreadLabel, userColor,
} from '../../web/chat/format.js';
import {
  classifySeq, closeStopsReconnecting, reconnectDelays, socketUrl,
} from '../../web/chat/realtime_rules.js';
import { channelNameError, workspaceNameError } from '../../web/chat/first_run_rules.js';

describe('hash routes', () => {
  const cases = [
    ['', { workspaceId: null, channelId: null, kind: null, messageId: null }],
    ['#/', { workspaceId: null, channelId: null, kind: null, messageId: null }],
    ['#/3', { workspaceId: 3, channelId: null, kind: null, messageId: null }],
    ['#3/7', { workspaceId: 3, channelId: 7, kind: null, messageId: null }],
    ['#/3/7/thread/42', { workspaceId: 3, channelId: 7, kind: 'thread', messageId: 42 }],
    ['#/3/7/edit/42', { workspaceId: 3, channelId: 7, kind: 'edit', messageId: 42 }],
    ['#//3//7/msg/42/', { workspaceId: 3, channelId: 7, kind: 'msg', messageId: 42 }],
    ['#/%33/7', { workspaceId: 3, channelId: 7, kind: null, messageId: null }],
    ['#/abc/7', { workspaceId: null, channelId: 7, kind: null, messageId: null }],
    ['#/3/7/other/42', { workspaceId: 3, channelId: 7, kind: null, messageId: null }],
    ['#/3/7/thread', { workspaceId: 3, channelId: 7, kind: null, messageId: null }],
    ['#/%E0%A4%A/7', { workspaceId: null, channelId: 7, kind: null, messageId: null }],
  ];
  for (const [hash, expected] of cases) {
    it(`parses ${JSON.stringify(hash)}`, () => assert.deepEqual(parseRoute(hash), expected));
  }

  it('writes what it parses back', () => {
    for (const route of [
      { workspaceId: 3 },
      { workspaceId: 3, channelId: 7 },
      { workspaceId: 3, channelId: 7, kind: 'thread', messageId: 42 },
    ]) {
      const hash = formatRoute(route);
      assert.deepEqual(parseRoute(hash), { workspaceId: null, channelId: null, kind: null, messageId: null, ...route });
    }
    assert.equal(formatRoute({}), '#/');
    assert.equal(formatRoute({ workspaceId: 1, channelId: 2, kind: 'thread', messageId: 9 }), '#/1/2/thread/9');
  });
});

describe('avatars', () => {
  it('colours a name by its 32-bit hash', () => {
    assert.equal(userColor(''), AVATAR_PALETTE[0]);
    // "a" is 97: 97 mod 15 = 7
    assert.equal(userColor('a'), AVATAR_PALETTE[7]);
    // A long name overflows 32 bits and must still land in the palette.
    const long = 'Bartholomew Featherstonehaugh-Cholmondeley the Third';
    assert.ok(AVATAR_PALETTE.includes(userColor(long)));
    assert.equal(userColor(long), userColor(long));
  });

  const initialCases = [
    ['Alice Andersen', 'AA'],
    ['alice', 'A'],
    ['Jean Paul Sartre', 'JP'],
    ['', '?'],
    [null, '?'],
    ['élodie durand', 'ÉD'],
  ];
  for (const [name, expected] of initialCases) {
    it(`initials of ${JSON.stringify(name)} are ${expected}`, () => assert.equal(initials(name), expected));
  }
});

describe('grouping and truncation', () => {
  const base = Date.parse('2026-03-04T10:00:00Z');
  const at = (ms, user = 1, extra = {}) => ({ user_id: user, created_at: new Date(base + ms).toISOString(), ...extra });
  const cases = [
    ['same author 299 s later', at(0), at(299000), true],
    ['same author 300 s later', at(0), at(300000), false],
    ['another author', at(0), at(1000, 2), false],
    ['after a huddle card', at(0, 1, { kind: 'huddle_start' }), at(1000), false],
    ['no previous message', null, at(0), false],
    ['unreadable time', { user_id: 1, created_at: 'soon' }, at(0), false],
  ];
  for (const [name, prev, msg, compact] of cases) {
    it(`${name}: ${compact ? 'compact' : 'full row'}`, () => assert.equal(isCompact(prev, msg), compact));
  }

  it('truncates above 600 characters or 10 lines', () => {
    const tenLines = Array.from({ length: 10 }, () => 'x'.repeat(59)).join('\n');
    assert.equal(tenLines.length, 599);
    assert.equal(isLongMessage(`${tenLines}x`), false); // exactly 600 characters on 10 lines
    assert.equal(isLongMessage(`${tenLines}xx`), true);
    assert.equal(isLongMessage(`${tenLines}\nx`), true); // 11 lines
    assert.equal(isLongMessage(''), false);
  });

  it('labels dates relative to now', () => {
    const now = new Date(2026, 2, 4, 12, 0, 0);
    assert.equal(dateStr(new Date(2026, 2, 4, 0, 5).toISOString(), now), 'Today');
    assert.equal(dateStr(new Date(2026, 2, 3, 23, 59).toISOString(), now), 'Yesterday');
    const older = dateStr(new Date(2026, 2, 1, 9, 0).toISOString(), now);
    assert.ok(!['Today', 'Yesterday', ''].includes(older), older);
  });
});

describe('small display rules', () => {
  it('caps unread badges at 99+', () => {
    assert.deepEqual([0, -1, 1, 99, 100, 5000].map(unreadLabel), ['', '', '1', '99', '99+', '99+']);
  });

  it('words the typing line', () => {
    assert.equal(typingLine({}), '');
    assert.equal(typingLine({ 2: 'Bob' }), 'Bob is typing...');
    assert.equal(typingLine({ 2: 'Bob', 3: 'Carol' }), 'Bob, Carol are typing...');
  });

  it('counts replies', () => {
    assert.equal(replyLabel(1), '1 reply');
    assert.equal(replyLabel(2), '2 replies');
  });

  it('formats sizes', () => {
    const cases = [[0, '0 B'], [undefined, '0 B'], [512, '512 B'], [1024, '1 KB'], [1536, '1.5 KB'],
      [26214400, '25 MB'], [3 * 1024 ** 3, '3 GB']];
    for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, String(bytes));
  });

  it('groups reactions by emoji in order of first appearance', () => {
    const groups = groupReactions([
      { emoji: '👍', user_id: 2 }, { emoji: '🎉', user_id: 1 }, { emoji: '👍', user_id: 1 }, { emoji: '', user_id: 3 },
    ], 1);
    assert.deepEqual(groups, [
      { emoji: '👍', count: 2, mine: true },
      { emoji: '🎉', count: 1, mine: true },
    ]);
    assert.deepEqual(groupReactions(undefined, 1), []);
  });

  it('escapes text for markup and attributes', () => {
    assert.equal(escapeHtml('<img src=x onerror="a(\'b\')">&'), '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
    assert.equal(escapeHtml(null), '');
    assert.equal(escapeHtml(42), '42');
  });
});

describe('event socket rules', () => {
  it('waits 1, 2, 4, 8, 16, then 30 s between attempts', () => {
    const waits = [];
    let current;
    for (let i = 0; i < 8; i += 1) {
      const { wait, next } = reconnectDelays(current);
      waits.push(wait);
      current = next;
    }
    assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('stops reconnecting after policy, server-error and application close codes', () => {
    const cases = [[1000, false], [1001, false], [1006, false], [1008, true], [1011, true], [3999, false], [4000, true], [4001, true]];
    for (const [code, stops] of cases) assert.equal(closeStopsReconnecting(code), stops, String(code));
  });

  it('asks to resume only with a known sequence number', () => {
    const base = { secure: false, host: 'h:8080', basePath: '/ui', userId: 7 };
    assert.equal(socketUrl({ ...base, resumeFrom: 0 }), 'ws://h:8080/ui/ws/user/7');
    assert.equal(socketUrl({ ...base, resumeFrom: 57 }), 'ws://h:8080/ui/ws/user/7?resume_from=57');
    assert.equal(socketUrl({ ...base, secure: true, basePath: '', resumeFrom: 0 }), 'wss://h:8080/ws/user/7');
  });

  it('applies each numbered frame once per socket, leaves control frames alone and notices skipped ones', () => {
    // [frame, lastSeq, wsSeq, apply, next lastSeq, next wsSeq, gap]
    const cases = [
      [{ type: 'ping' }, 5, 5, true, 5, 5, false],
      [{ type: 'resume.failed', reason: 'no_buffer' }, 5, 0, true, 5, 0, false],
      [{ seq: 6, type: 'message.created' }, 5, 5, true, 6, 6, false],
      [{ seq: 5, type: 'message.created' }, 5, 5, false, 5, 5, false],
      [{ seq: 3, type: 'message.created' }, 5, 5, false, 5, 5, false],
      [{ seq: '9', type: 'message.created' }, 5, 5, true, 5, 5, false],
      [{ seq: 1, type: 'message.created' }, 0, 0, true, 1, 1, false],
      // The first frame of a page may join a session already numbering.
      [{ seq: 57, type: 'message.created' }, 0, 0, true, 57, 57, false],
      [{ seq: 9, type: 'message.created' }, 5, 5, true, 9, 9, true],
      // A new socket that resumed from 500 into another numbering (a moved or
      // recreated session): applied; the highest number seen is kept.
      [{ seq: 4, type: 'message.created' }, 500, 0, true, 500, 4, false],
      [{ seq: 10, type: 'message.created' }, 57, 0, true, 57, 10, false],
    ];
    for (const [frame, lastSeq, wsSeq, apply, nextLast, nextWs, gap] of cases) {
      assert.deepEqual(classifySeq(frame, { lastSeq, wsSeq }), { apply, lastSeq: nextLast, wsSeq: nextWs, gap },
        JSON.stringify([frame, lastSeq, wsSeq]));
    }
  });
});

describe('first-run validation', () => {
  const workspaceCases = [
    ["Alice's Workspace", ''],
    ['   ', 'Workspace name is required.'],
    ['x'.repeat(80), ''],
    ['x'.repeat(81), 'Max 80 characters.'],
  ];
  for (const [value, error] of workspaceCases) {
    it(`workspace ${JSON.stringify(value.slice(0, 20))}`, () => assert.equal(workspaceNameError(value), error));
  }
  const slug = 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.';
  const channelCases = [
    ['general', ''],
    ['dev_ops-2', ''],
    ['9lives', ''],
    ['', 'Channel name is required.'],
    ['General', slug],
    ['-general', slug],
    ['_general', slug],
    ['two words', slug],
    ['a'.repeat(81), 'Max 80 characters.'],
  ];
  for (const [value, error] of channelCases) {
    it(`channel ${JSON.stringify(value.slice(0, 20))}`, () => assert.equal(channelNameError(value), error));
  }
});

describe('coalesced polls', async () => {
  const { coalesce } = await import('../../web/chat/single_flight.js');

  it('runs a burst once, then once more for calls made while it ran', async () => {
    let runs = 0;
    let release;
    const run = coalesce(() => {
      runs += 1;
      return new Promise((resolve) => { release = resolve; });
    }, 5);
    for (let i = 0; i < 10; i += 1) run();
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(runs, 1);
    for (let i = 0; i < 10; i += 1) run(); // during the run
    release();
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(runs, 2);
    release();
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(runs, 2, 'nothing more without new calls');
  });
});
