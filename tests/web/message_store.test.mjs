// The message store: what it holds after each operation and which change
// its subscribers see (the views redraw from these alone).

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { createMessageStore } from '../../web/chat/message_store.js';

function watched(initial = []) {
  const store = createMessageStore();
  store.reset(initial, { quiet: true });
  const seen = [];
  store.subscribe((change) => seen.push({ kind: change.kind, id: change.msg ? change.msg.id : change.id, fields: change.fields }));
  return { store, seen };
}

describe('message store', () => {
  const cases = [
    ['a new message is appended', (s) => s.upsert({ id: 3 }), [1, 2, 3], [{ kind: 'add', id: 3, fields: undefined }], true],
    ['a message already held is refused', (s) => s.upsert({ id: 2, content: 'again' }), [1, 2], [], false],
    ['a patch changes the held object', (s) => s.patch(2, { pinned: true }) !== null, [1, 2], [{ kind: 'patch', id: 2, fields: { pinned: true } }], true],
    ['a patch of an unknown id does nothing', (s) => s.patch(9, { pinned: true }), [1, 2], [], null],
    ['a removal', (s) => s.remove(1), [2], [{ kind: 'remove', id: 1, fields: undefined }], true],
    ['a removal of an unknown id', (s) => s.remove(9), [1, 2], [], false],
    ['a reset', (s) => s.reset([{ id: 5 }]), [5], [{ kind: 'reset', id: undefined, fields: undefined }], undefined],
    ['a quiet reset tells nobody', (s) => s.reset([], { quiet: true }), [], [], undefined],
    ['a merge puts each message in its place by id', (s) => s.mergeInOrder([{ id: 4 }, { id: 0 }, { id: 2 }, { id: 4 }]).map((m) => m.id),
      [0, 1, 2, 4], [{ kind: 'reset', id: undefined, fields: undefined }], [0, 4]],
    ['a merge of held messages only tells nobody', (s) => s.mergeInOrder([{ id: 1 }]), [1, 2], [], []],
  ];
  for (const [name, op, ids, changes, result] of cases) {
    it(name, () => {
      const { store, seen } = watched([{ id: 1 }, { id: 2 }]);
      assert.deepEqual(op(store), result);
      assert.deepEqual(store.list.map((m) => m.id), ids);
      for (const id of ids) assert.equal(store.get(id).id, id);
      assert.deepEqual(seen, changes);
    });
  }

  it('ends a subscription', () => {
    const store = createMessageStore();
    let calls = 0;
    const stop = store.subscribe(() => { calls += 1; });
    store.upsert({ id: 1 });
    stop();
    store.upsert({ id: 2 });
    assert.equal(calls, 1);
  });
});
