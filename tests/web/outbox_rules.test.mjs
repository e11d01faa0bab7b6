// The outbox's rules: what storage gives back, which failures may have
// reached the backend, the sending order, and recognising an earlier
// attempt's copy among the channel's newest messages (never sent twice,
// never taking someone else's or an older message).

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  CLOCK_SKEW_MS, channelOfKey, classifyFailure, entryForMessage, findCopy, isCopyOf, newEntry, outboxKey, parseStored,
  rowStatus, sendOrder,
} from '../../web/chat/outbox_rules.js';

const ME = 7;
const T0 = Date.parse('2026-12-29T17:00:00Z');

function attempted(fields = {}) {
  const e = newEntry({ localId: 'a', channelId: 12, content: 'hello there', now: T0, order: 0, ...fields });
  e.firstAttemptAt = T0 + 1000;
  e.afterId = 100;
  return Object.assign(e, fields.set || {});
}

const stored = (fields = {}) => ({
  id: 101, channel_id: 12, user_id: ME, thread_id: null, content: 'hello there', created_at: '2026-12-29T17:00:02Z', ...fields,
});

describe('outbox storage', () => {
  it('keys are per user and channel, and only the user\'s own are read back', () => {
    assert.equal(outboxKey(7, 12), 'olve-cordyl-outbox-7-12');
    const cases = [
      ['olve-cordyl-outbox-7-12', 12],
      ['olve-cordyl-outbox-71-12', null],
      ['olve-cordyl-outbox-7-', null],
      ['olve-cordyl-outbox-7-12x', null],
      ['olve-cordyl-draft-7-12', null],
      [null, null],
    ];
    for (const [key, channel] of cases) assert.equal(channelOfKey(key, 7), channel, String(key));
  });

  it('keeps what it wrote and drops anything malformed', () => {
    const good = newEntry({ localId: 'x', channelId: 12, threadId: 5, content: 'hi', now: T0, order: 3 });
    good.firstAttemptAt = T0 + 5;
    good.afterId = 99;
    good.status = 'failed';
    const bad = [
      null, 1, 'x', [],
      { ...good, localId: '' },
      { ...good, content: '' },
      { ...good, content: 5 },
      { ...good, channelId: 13 },
      { ...good, threadId: -1 },
      { ...good, threadId: '5' },
      { ...good, createdAt: 'soon' },
      { ...good, order: null },
    ];
    const back = parseStored(JSON.stringify([good, ...bad]), 12);
    assert.deepEqual(back, [good]);
    assert.deepEqual(parseStored('{not json', 12), []);
    assert.deepEqual(parseStored('{"a":1}', 12), []);
    // Unknown states and flags fall back to the safe reading.
    const odd = parseStored(JSON.stringify([{ ...good, status: 'sent', refused: 'yes', afterId: 'x', firstAttemptAt: 'x' }]), 12)[0];
    assert.equal(odd.status, 'pending');
    assert.equal(odd.refused, false);
    assert.equal(odd.afterId, null);
    assert.equal(odd.firstAttemptAt, null);
  });
});

describe('outbox sending', () => {
  it('tells failures that may have reached the backend from refusals', () => {
    const cases = [
      ['network failure', Object.assign(new TypeError('Failed to fetch'), { noAnswer: true }), 'uncertain'],
      ['answer cut short', Object.assign(new SyntaxError('Unexpected end'), { noAnswer: true }), 'uncertain'],
      ['502 from the UI server', Object.assign(new SyntaxError('Unexpected token B'), { status: 502 }), 'uncertain'],
      ['504 from the proxy', { status: 504 }, 'uncertain'],
      ['404 page', { status: 404 }, 'uncertain'],
      ['JSON-RPC error', Object.assign(new Error('not a member'), { rpcError: true }), 'refused'],
      ['something else', new Error('?'), 'uncertain'],
    ];
    for (const [name, err, kind] of cases) assert.equal(classifyFailure(err), kind, name);
  });

  it('goes out in the order typed, whatever order storage gave back', () => {
    const e = (localId, createdAt, order) => ({ localId, createdAt, order });
    const list = [e('c', T0 + 5, 2), e('a', T0, 9), e('b', T0 + 5, 1)];
    assert.deepEqual(sendOrder(list).map((x) => x.localId), ['a', 'b', 'c']);
    assert.deepEqual(list.map((x) => x.localId), ['c', 'a', 'b'], 'the input is left as it was');
  });

  it('says what the row shows', () => {
    const e = newEntry({ localId: 'a', channelId: 1, content: 'x', now: T0, order: 0 });
    assert.deepEqual(rowStatus(e, true), { label: 'Sending…', actions: false });
    assert.deepEqual(rowStatus(e, false), { label: 'Waiting for connection…', actions: false });
    e.status = 'failed';
    assert.deepEqual(rowStatus(e, true), { label: 'Not sent', actions: true });
  });
});

describe('recognising an earlier attempt\'s copy', () => {
  it('takes only the user\'s own message with the same text and place, posted after the first attempt', () => {
    const cases = [
      ['the copy', stored(), true],
      ['text with other white space at the ends', stored({ content: '  hello there\n' }), true],
      ['backend clock a little behind', stored({ created_at: new Date(T0 + 1000 - CLOCK_SKEW_MS + 1).toISOString() }), true],
      ['no readable time', stored({ created_at: null }), true],
      ['another user', stored({ user_id: 8 }), false],
      ['another text', stored({ content: 'hello there!' }), false],
      ['another channel', stored({ channel_id: 13 }), false],
      ['a thread reply', stored({ thread_id: 55 }), false],
      ['known before the first attempt', stored({ id: 100 }), false],
      ['posted long before the first attempt', stored({ created_at: '2026-12-29T16:00:00Z' }), false],
    ];
    for (const [name, msg, yes] of cases) assert.equal(isCopyOf(attempted(), msg, ME), yes, name);
  });

  it('never matches an entry that was not attempted (it cannot have been stored)', () => {
    const fresh = newEntry({ localId: 'a', channelId: 12, content: 'hello there', now: T0, order: 0 });
    assert.equal(isCopyOf(fresh, stored(), ME), false);
  });

  it('thread replies match in their own thread only', () => {
    const reply = attempted({ threadId: 55 });
    assert.equal(isCopyOf(reply, stored({ thread_id: 55 }), ME), true);
    assert.equal(isCopyOf(reply, stored({ thread_id: 56 }), ME), false);
    assert.equal(isCopyOf(reply, stored(), ME), false);
  });

  it('two identical messages in a row: each entry takes its own copy, oldest first', () => {
    const first = attempted({ localId: 'a', order: 0 });
    const second = attempted({ localId: 'b', order: 1 });
    const newest = [stored({ id: 140 }), stored({ id: 120 }), stored({ id: 90 })];
    const taken = new Set();
    const one = findCopy(first, newest, ME, taken);
    assert.equal(one.id, 120);
    taken.add(one.id);
    assert.equal(findCopy(second, newest, ME, taken).id, 140);
    taken.add(140);
    assert.equal(findCopy(second, newest, ME, taken), null, 'nothing left: it is sent');
    assert.equal(findCopy(first, 'not a list', ME), null);
  });

  it('an arriving message settles the oldest attempted entry it is a copy of', () => {
    const waiting = newEntry({ localId: 'w', channelId: 12, content: 'hello there', now: T0 - 10, order: 0 });
    const later = attempted({ localId: 'l', order: 2 });
    const earlier = attempted({ localId: 'e', order: 1 });
    assert.equal(entryForMessage([later, waiting, earlier], stored(), ME).localId, 'e');
    assert.equal(entryForMessage([waiting], stored(), ME), null);
    assert.equal(entryForMessage([later], stored({ user_id: 8 }), ME), null);
  });
});
