// The side panels' pure rules: relative times, channel slugs, canvas lines
// and filters, details rights, the "To" list, mention diffing and
// notification texts, and the placement of dropdowns, popovers and menus.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  browsableChannels, canvasMetaLine, clampIndex, claimUsername, detailsRights, detailsSummary, dropdownPlacement,
  filterCanvases, insertAtSelection, matchCandidates, mayNotify, mentionFacts, menuPlacement, newMentions,
  notificationText, parseUtc, popoverPlacement, relativeTime, slugChannelName,
} from '../../web/chat/panel_rules.js';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (seconds) => new Date(NOW - seconds * 1000).toISOString().replace('Z', '');

describe('relative time', () => {
  const cases = [
    [0, 'just now'], [59, 'just now'], [61, '1m ago'], [3599, '59m ago'], [3600, '1h ago'],
    [86399, '23h ago'], [86400, '1d ago'], [86400 * 40, '40d ago'], [-30, 'just now'],
  ];
  for (const [seconds, expected] of cases) {
    it(`${seconds} s ago is "${expected}"`, () => assert.equal(relativeTime(ago(seconds), NOW), expected));
  }

  it('reads a time without zone as UTC and keeps an explicit zone', () => {
    assert.equal(parseUtc('2026-03-10T12:00:00').getTime(), NOW);
    assert.equal(parseUtc('2026-03-10 12:00:00').getTime(), NOW);
    assert.equal(parseUtc('2026-03-10T13:00:00+01:00').getTime(), NOW);
    assert.equal(parseUtc('2026-03-10T12:00:00Z').getTime(), NOW);
    for (const bad of ['', null, undefined, 'yesterday']) assert.equal(relativeTime(bad, NOW), '');
  });
});

describe('channel names typed in the create dialog', () => {
  const cases = [
    ['Project   Updates', 'project-updates'],
    ['  Team Alpha  ', 'team-alpha'],
    ['release\t2026\nnotes', 'release-2026-notes'],
    ['already-fine', 'already-fine'],
    ['   ', ''],
  ];
  for (const [typed, slug] of cases) {
    it(`${JSON.stringify(typed)} becomes ${JSON.stringify(slug)}`, () => assert.equal(slugChannelName(typed), slug));
  }
});

describe('canvases', () => {
  const users = [{ id: 1, name: 'Alice' }, { id: 2, name: 'Bob' }];
  it('shows the creator only for other users\' canvases whose creator is known', () => {
    const cases = [
      [{ created_by: 2, updated_at: ago(61) }, 'Bob · 1m ago'],
      [{ created_by: 1, updated_at: ago(7200) }, '2h ago'],
      [{ created_by: 9, updated_at: ago(59) }, 'just now'],
      [{ created_by: 2, updated_at: null }, 'Bob'],
      [{ created_by: null, updated_at: null }, ''],
    ];
    for (const [canvas, line] of cases) assert.equal(canvasMetaLine(canvas, { meId: 1, users, now: NOW }), line);
  });

  it('filters by title without regard to case, untitled ones by their shown title', () => {
    const list = [{ id: 1, title: 'Roadmap' }, { id: 2, title: '' }, { id: 3, title: 'road trip' }];
    assert.deepEqual(filterCanvases(list, 'ROAD').map((c) => c.id), [1, 3]);
    assert.deepEqual(filterCanvases(list, 'untitled').map((c) => c.id), [2]);
    assert.deepEqual(filterCanvases(list, '  ').map((c) => c.id), [1, 2, 3]);
  });

  it('puts a tag in place of the selection with the caret after it', () => {
    assert.deepEqual(insertAtSelection('see  now', 4, 4, '[canvas:7]'), { value: 'see [canvas:7] now', caret: 14 });
    assert.deepEqual(insertAtSelection('replace THIS', 8, 12, '[canvas:1]'), { value: 'replace [canvas:1]', caret: 18 });
    assert.deepEqual(insertAtSelection('abc', undefined, undefined, 'X'), { value: 'abcX', caret: 4 });
  });
});

describe('channel details', () => {
  const me = 5;
  const cases = [
    ['public channel, member', { kind: 'channel', is_private: false }, [5, 6], { member: true, canRemoveOthers: false, canAddAndLeave: true }],
    ['private channel, member', { kind: 'channel', is_private: true }, [5, 6], { member: true, canRemoveOthers: true, canAddAndLeave: true }],
    ['private channel, not a member', { kind: 'channel', is_private: true }, [6], { member: false, canRemoveOthers: false, canAddAndLeave: false }],
    ['direct message', { kind: 'dm', is_private: true }, [5, 6], { member: true, canRemoveOthers: false, canAddAndLeave: false }],
    ['group direct message', { kind: 'group_dm', is_private: true }, [5, 6, 7], { member: true, canRemoveOthers: false, canAddAndLeave: false }],
  ];
  for (const [name, channel, members, rights] of cases) {
    it(`rights in a ${name}`, () => assert.deepEqual(detailsRights(channel, members, me), rights));
  }

  it('summarises kind, privacy and member count', () => {
    assert.equal(detailsSummary({ kind: 'dm' }, 2), 'Direct message');
    assert.equal(detailsSummary({ kind: 'group_dm' }, 3), 'Group DM · 3 members');
    assert.equal(detailsSummary({ kind: 'channel', is_private: true }, 1), 'Private channel · 1 member');
    assert.equal(detailsSummary({ is_private: false }, 0), 'Public channel · 0 members');
  });

  it('offers public, open, non-DM channels for browsing', () => {
    const list = [
      { id: 1, kind: 'channel', is_private: false },
      { id: 2, kind: 'channel', is_private: true },
      { id: 3, kind: 'dm', is_private: true },
      { id: 4, kind: 'channel', is_private: false, is_archived: true },
    ];
    assert.deepEqual(browsableChannels(list).map((c) => c.id), [1]);
  });
});

describe('the "To" list of a new direct message', () => {
  const candidates = [{ name: 'Alice Andersen' }, { name: 'Bob Brennan' }, { name: 'Carla Bobbin' }];
  it('keeps the candidates whose name holds the text, with their positions', () => {
    assert.deepEqual(matchCandidates(candidates, 'BOB').map((m) => m.index), [1, 2]);
    assert.deepEqual(matchCandidates(candidates, '').map((m) => m.index), [0, 1, 2]);
    assert.deepEqual(matchCandidates(candidates, 'zed'), []);
  });

  it('clamps the active entry', () => {
    for (const [index, length, expected] of [[-1, 3, 0], [3, 3, 2], [1, 3, 1], [4, 0, 0]]) {
      assert.equal(clampIndex(index, length), expected);
    }
  });

  it('claims a directory user by alias, else e-mail, else name', () => {
    assert.equal(claimUsername({ alias: 'frank', email: 'f@x', name: 'Frank' }), 'frank');
    assert.equal(claimUsername({ alias: null, email: 'f@x', name: 'Frank' }), 'f@x');
    assert.equal(claimUsername({ name: 'Frank' }), 'Frank');
  });
});

describe('mentions and desktop notifications', () => {
  it('finds the new mentions of a later poll, none on the first', () => {
    const first = [{ id: 1 }, { id: 2 }];
    assert.deepEqual(newMentions(undefined, first), []);
    assert.deepEqual(newMentions(first, [{ id: 3 }, { id: 1 }, { id: 2 }]).map((m) => m.id), [3]);
    assert.deepEqual(newMentions([{ id: 3 }], [{ id: 1 }]).map((m) => m.id), [1]);
  });

  it('reads the facts from data when it is an object, else from the record', () => {
    assert.deepEqual(mentionFacts({ id: 4, data: { sender_id: 1, channel_id: 2, content: 'hi', message_id: 9 }, channel_id: 77 }),
      { id: 4, senderId: 1, channelId: 2, content: 'hi', messageId: 9 });
    assert.deepEqual(mentionFacts({ id: 5, data: 'x', sender_id: 3, channel_id: 4, content: 'yo', message_id: 8 }),
      { id: 5, senderId: 3, channelId: 4, content: 'yo', messageId: 8 });
  });

  it('builds title and body, cutting the body at 200 characters', () => {
    assert.deepEqual(notificationText({ senderName: 'Bob', channelName: 'general', content: 'hi @alice' }),
      { title: 'Bob in #general', body: 'hi @alice' });
    assert.deepEqual(notificationText({}), { title: 'Someone', body: 'mentioned you' });
    assert.equal(notificationText({ content: 'x'.repeat(500) }).body.length, 200);
  });

  const cases = [
    ['hidden page, granted', { permission: 'granted', hidden: true, focused: false, viewedChannelId: 1, channelId: 1 }, true],
    ['visible page', { permission: 'granted', hidden: false, focused: false, viewedChannelId: 1, channelId: 2 }, false],
    ['viewed channel in a focused window', { permission: 'granted', hidden: false, focused: true, viewedChannelId: 1, channelId: 1 }, false],
    ['permission not granted', { permission: 'default', hidden: true, focused: false, viewedChannelId: null, channelId: 1 }, false],
    ['permission denied', { permission: 'denied', hidden: true, focused: false, viewedChannelId: null, channelId: 1 }, false],
  ];
  for (const [name, input, expected] of cases) {
    it(`notifies: ${name} -> ${expected}`, () => assert.equal(mayNotify(input), expected));
  }
});

describe('placement', () => {
  const viewport = { width: 1000, height: 700 };
  it('hangs the bell dropdown under the bell, right-aligned, inside the left edge', () => {
    assert.deepEqual(dropdownPlacement({ bottom: 40, right: 900 }), { top: 44, left: 550 });
    assert.deepEqual(dropdownPlacement({ bottom: 40, right: 200 }), { top: 44, left: 8 });
  });

  it('puts a popover under its anchor, 8 px from the edges, above when it does not fit below', () => {
    const size = { width: 280, height: 200 };
    assert.deepEqual(popoverPlacement({ left: 100, top: 50, bottom: 80 }, size, viewport), { top: 84, left: 100 });
    assert.deepEqual(popoverPlacement({ left: 2, top: 50, bottom: 80 }, size, viewport), { top: 84, left: 8 });
    assert.deepEqual(popoverPlacement({ left: 900, top: 50, bottom: 80 }, size, viewport), { top: 84, left: 712 });
    assert.deepEqual(popoverPlacement({ left: 100, top: 600, bottom: 630 }, size, viewport), { top: 396, left: 100 });
  });

  it('opens a menu at the pointer, moved left or up when it would not fit', () => {
    const size = { width: 180, height: 120 };
    assert.deepEqual(menuPlacement(100, 100, size, viewport), { top: 100, left: 100 });
    assert.deepEqual(menuPlacement(950, 650, size, viewport), { top: 530, left: 770 });
  });
});
