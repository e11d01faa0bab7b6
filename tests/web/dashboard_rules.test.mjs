// The dashboard's pure rules: uptime and other display texts, the document
// truncation rule, the fullscreen editor's insertions, statistics, gutter and
// cursor, the API description's grouping and the rights that a save sends.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { groupMethods, namespaceOf, openRpcFileUrl, paramTypeText } from '../../web/dashboard/api_rules.js';
import { documentPreview } from '../../web/dashboard/document_rules.js';
import {
  cursorPosition, cursorText, editorStats, lineNumbers, mdInsertion, MD_INSERTIONS, wordCount,
} from '../../web/dashboard/editor_rules.js';
import {
  countText, formatDateTime, formatUptime, groupWorkspacesText, userOptionText, userStatusBadge,
} from '../../web/dashboard/format.js';
import { grantedRights, grantsToSave, resolvedUsers } from '../../web/dashboard/rights_rules.js';

describe('uptime', () => {
  const cases = [
    [0, '0s'], [59, '59s'], [59.9, '59s'], [60, '1m'], [119, '1m'], [3599, '59m'],
    [3600, '1h 0m'], [3660, '1h 1m'], [90061, '25h 1m'],
    [undefined, '-'], [null, '-'], ['', '-'], [-1, '-'], ['abc', '-'], ['125', '2m'],
  ];
  for (const [secs, want] of cases) {
    it(`${JSON.stringify(secs)} seconds read ${want}`, () => assert.equal(formatUptime(secs), want));
  }
});

describe('display texts', () => {
  it('a time that parses is shown in the local form, one that does not as it came, none as "-"', () => {
    const iso = '2026-03-04T05:06:07Z';
    assert.equal(formatDateTime(iso, 'en-US'), new Date(iso).toLocaleString('en-US'));
    assert.equal(formatDateTime('yesterday-ish'), 'yesterday-ish');
    for (const none of ['', null, undefined]) assert.equal(formatDateTime(none), '-');
  });

  it('counts: the value, zero included, or the stand-in when missing', () => {
    assert.equal(countText(0, '--'), '0');
    assert.equal(countText(12, '--'), '12');
    assert.equal(countText(undefined, '--'), '--');
    assert.equal(countText(null, '0'), '0');
  });

  it('status badges colour known statuses and show others grey', () => {
    const cases = [
      ['online', 'online', 'status-badge-online'], ['away', 'away', 'status-badge-away'],
      ['dnd', 'dnd', 'status-badge-dnd'], ['offline', 'offline', 'status-badge-offline'],
      ['', 'offline', 'status-badge-offline'], [null, 'offline', 'status-badge-offline'],
      ['busy"><b>', 'busy"><b>', 'status-badge-offline'],
    ];
    for (const [status, text, className] of cases) assert.deepEqual(userStatusBadge(status), { text, className });
  });

  it('group scope: null for global, cached names joined, ids for unknown workspaces', () => {
    const ws = [{ id: 1, name: 'Olve Team' }, { id: 2, name: 'Ops' }];
    assert.equal(groupWorkspacesText([], ws), null);
    assert.equal(groupWorkspacesText(undefined, ws), null);
    assert.equal(groupWorkspacesText([2, 1], ws), 'Ops, Olve Team');
    assert.equal(groupWorkspacesText([1, 99], ws), 'Olve Team, 99');
  });

  it('a user in a picker: the name, with the alias in parentheses when set', () => {
    assert.equal(userOptionText({ id: 1, name: 'Alice', alias: 'alice' }), 'Alice (alice)');
    assert.equal(userOptionText({ id: 2, name: 'Bob', alias: null }), 'Bob');
  });
});

describe('document truncation', () => {
  const lines = (n, each = 'line') => Array.from({ length: n }, (_, i) => `${each} ${i + 1}`).join('\n');
  const cases = [
    ['8 short lines', lines(8), false, 8],
    ['9 short lines', lines(9), true, 8],
    ['8 lines of exactly 600 characters', lines(8, 'x'.repeat(600 / 8 - 3)).padEnd(600, 'y'), false, 8],
    ['8 lines of 601 characters', lines(8, 'x'.repeat(600 / 8 - 3)).padEnd(601, 'y'), true, 8],
    ['one line of 601 characters', 'z'.repeat(601), true, 1],
    ['empty', '', false, 1],
  ];
  for (const [name, text, truncated, shownLines] of cases) {
    it(name, () => {
      const got = documentPreview(text);
      assert.equal(got.truncated, truncated);
      assert.equal(got.shown.split('\n').length, shownLines);
      assert.ok(text.startsWith(got.shown), 'the shown part is the beginning of the text');
    });
  }
  it('the 600-character case really has 600 characters and 8 lines', () => {
    const text = cases[2][1];
    assert.equal(text.length, 600);
    assert.equal(text.split('\n').length, 8);
  });
});

describe('fullscreen editor insertions', () => {
  const TABLE = '\n| Header | Header |\n| ------ | ------ |\n| Cell   | Cell   |\n';
  const MERMAID = '```mermaid\ngraph TD\n    A[Start] --> B[End]\n```\n';
  // kind, value, selection, new value, caret
  const cases = [
    ['heading', 'Title', [0, 5], '## Title', 8],
    ['heading', '', [0, 0], '## ', 3],
    ['bold', 'a word b', [2, 6], 'a **word** b', 10],
    ['bold', 'ab', [1, 1], 'a****b', 3],
    ['italic', '', [0, 0], '__', 1],
    ['strikethrough', 'x', [0, 1], '~~x~~', 5],
    ['strikethrough', '', [0, 0], '~~~~', 2],
    ['code', 'fn', [0, 2], '`fn`', 4],
    ['code', '', [0, 0], '``', 1],
    ['codeblock', 'x = 1', [0, 5], '```\nx = 1\n```', 13],
    ['codeblock', '', [0, 0], '```\n\n```', 4],
    ['quote', 'q', [0, 1], '> q', 3],
    ['ul', '', [0, 0], '- ', 2],
    ['ol', 'one', [0, 3], '1. one', 6],
    ['checklist', '', [0, 0], '- [ ] ', 6],
    ['link', 'site', [0, 4], '[site](url)', 11],
    ['link', '', [0, 0], '[](url)', 1],
    ['image', '', [0, 0], '![](url)', 2],
    ['hr', 'ab', [1, 1], 'a\n---\nb', 6],
    ['table', '', [0, 0], TABLE, TABLE.length],
    ['mermaid', 'x', [1, 1], `x${MERMAID}`, 1 + MERMAID.length],
    // A selection made backwards is the same selection.
    ['bold', 'a word b', [6, 2], 'a **word** b', 10],
  ];
  for (const [kind, value, [start, end], want, caret] of cases) {
    it(`${kind} over ${JSON.stringify(value.slice(Math.min(start, end), Math.max(start, end)))} in ${JSON.stringify(value)}`, () => {
      const got = mdInsertion(value, start, end, kind);
      assert.equal(got.value, want);
      assert.equal(got.selectionStart, caret);
      assert.equal(got.selectionEnd, caret);
      const from = Math.min(start, end);
      assert.equal(value.slice(0, from) + got.replacement + value.slice(Math.max(start, end)), want);
    });
  }
  it('every toolbar kind has a rule, and an unknown kind inserts nothing', () => {
    assert.deepEqual(Object.keys(MD_INSERTIONS).sort(), [
      'bold', 'checklist', 'code', 'codeblock', 'heading', 'hr', 'image', 'italic', 'link', 'mermaid', 'ol', 'quote',
      'strikethrough', 'table', 'ul',
    ]);
    assert.equal(mdInsertion('x', 0, 1, 'toString'), null);
    assert.equal(mdInsertion('x', 0, 1, 'nope'), null);
  });
});

describe('fullscreen editor statistics, gutter and cursor', () => {
  const words = [['', 0], ['   \n\t ', 0], ['one', 1], ['  two  words ', 2], ['a\nb\tc  d', 4], ['## Title\n\n- item', 4]];
  for (const [text, n] of words) {
    it(`${JSON.stringify(text)} has ${n} words`, () => assert.equal(wordCount(text), n));
  }
  it('statistics count words and every character', () => {
    assert.equal(editorStats(''), '0 words, 0 characters');
    assert.equal(editorStats(' a b\n'), '2 words, 5 characters');
  });
  it('the gutter numbers every line, an empty last one included', () => {
    assert.equal(lineNumbers(''), '1');
    assert.equal(lineNumbers('a\nb'), '1\n2');
    assert.equal(lineNumbers('a\n\n'), '1\n2\n3');
  });
  const positions = [
    ['', 0, 1, 1], ['abc', 0, 1, 1], ['abc', 3, 1, 4], ['ab\ncd', 3, 2, 1], ['ab\ncd', 5, 2, 3],
    ['ab\n\n', 4, 3, 1], ['ab', 99, 1, 3],
  ];
  for (const [text, pos, line, column] of positions) {
    it(`position ${pos} of ${JSON.stringify(text)} is line ${line}, column ${column}`, () => {
      assert.deepEqual(cursorPosition(text, pos), { line, column });
      assert.equal(cursorText(text, pos), `Ln ${line}, Col ${column}`);
    });
  }
});

describe('API description', () => {
  it('the static file sits next to the RPC endpoint', () => {
    const cases = [['/rpc', '/openrpc.json'], ['/svc/api/rpc', '/svc/api/openrpc.json'], ['/api/jsonrpc', '/api/jsonrpc/openrpc.json']];
    for (const [rpc, want] of cases) assert.equal(openRpcFileUrl(rpc), want);
  });
  it('methods group by the part before the first dot, "other" without one, namespaces sorted', () => {
    const methods = [
      { name: 'user.list' }, { name: 'channel.member.add' }, { name: 'ping' }, { name: 'user.get' }, { name: '.odd' },
      { name: 'channel.list' }, null,
    ];
    assert.equal(namespaceOf('channel.member.add'), 'channel');
    assert.deepEqual(groupMethods(methods).map((g) => [g.namespace, g.methods.map((m) => m.name)]), [
      ['channel', ['channel.member.add', 'channel.list']],
      ['other', ['ping', '.odd']],
      ['user', ['user.list', 'user.get']],
    ]);
    assert.deepEqual(groupMethods(undefined), []);
  });
  it('parameter types: the type or "object", "?" without a schema, enum values in parentheses', () => {
    const cases = [
      [undefined, '?'], [null, '?'], [{}, 'object'], [{ type: 'integer' }, 'integer'],
      [{ type: 'string', enum: ['user', 'group'] }, 'string (user, group)'],
      [{ type: ['string', 'null'] }, 'string | null'], [{ enum: [1, 2] }, 'object (1, 2)'],
    ];
    for (const [schema, want] of cases) assert.equal(paramTypeText(schema), want);
  });
});

describe('group rights', () => {
  it('a save sends the checked rights in the fixed order, workspaces only for the scoped ones', () => {
    const checked = { group_manage: true, channel_manage: true, admin: true, workspace_manage: false, workspace_admin: true };
    const workspaces = { channel_manage: ['3', '1'], workspace_admin: [], admin: ['9'] };
    assert.deepEqual(grantsToSave(checked, workspaces), [
      { right: 'admin', workspace_ids: [] },
      { right: 'channel_manage', workspace_ids: [3, 1] },
      { right: 'workspace_admin', workspace_ids: [] },
      { right: 'group_manage', workspace_ids: [] },
    ]);
    assert.deepEqual(grantsToSave({}, {}), []);
  });
  it('granted rights become the form\'s state; unknown rights and odd answers grant nothing', () => {
    const got = grantedRights([
      { right: 'channel_manage', workspace_ids: [1, 2] }, { right: 'admin' }, { right: 'superuser', workspace_ids: [] },
    ]);
    assert.deepEqual([...got.entries()], [['channel_manage', ['1', '2']], ['admin', []]]);
    assert.equal(grantedRights({ error: 'x' }).size, 0);
  });
  it('resolved users come as an object with users or as the list itself', () => {
    const users = [{ id: 1 }];
    assert.deepEqual(resolvedUsers({ users, count: 1 }), users);
    assert.deepEqual(resolvedUsers(users), users);
    assert.deepEqual(resolvedUsers(null), []);
  });
});
