// The window over a long list (web/shared/list_window.js): where it stands
// after each move, and which rows the program must draw or drop.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { createListWindow } from '../../web/shared/list_window.js';

const at = (w) => [w.start, w.end];

describe('list window', () => {
  const cases = [
    ['a short list is all drawn', (w) => w.toNewest(40), [0, 40], undefined],
    ['a long list shows its newest', (w) => w.toNewest(1000), [900, 1000], undefined],
    ['an append at the newest end joins and drops the oldest', (w) => { w.toNewest(1000); return w.added(1001); }, [901, 1001], { show: true, dropOlder: 1 }],
    ['an append below the limit drops nothing', (w) => { w.toNewest(10); return w.added(11); }, [0, 11], { show: true, dropOlder: 0 }],
    ['an append while reading back waits', (w) => { w.around(100, 1000); return w.added(1001); }, [50, 150], { show: false, dropOlder: 0 }],
    ['a jump centres on the message', (w) => w.around(500, 1000), [450, 550], undefined],
    ['a jump near the start stops at 0', (w) => w.around(3, 1000), [0, 100], undefined],
    ['a jump near the end stops at the end', (w) => w.around(990, 1000), [900, 1000], undefined],
    ['older rows come in steps, the newer end gives way', (w) => { w.toNewest(1000); return w.older(); }, [875, 975], { from: 875, to: 900, dropNewer: 25 }],
    ['older rows stop at the first', (w) => { w.around(10, 1000); return w.older(); }, [0, 100], { from: 0, to: 0, dropNewer: 0 }],
    ['newer rows come in steps, the older end gives way', (w) => { w.around(100, 1000); return w.newer(1000); }, [75, 175], { from: 150, to: 175, dropOlder: 25 }],
    ['a removal before the window shifts it', (w) => { w.toNewest(1000); w.removed(5); }, [899, 999], undefined],
    ['a removal inside the window shortens it', (w) => { w.toNewest(1000); w.removed(950); }, [900, 999], undefined],
  ];
  for (const [name, op, range, result] of cases) {
    it(name, () => {
      const w = createListWindow({ size: 100, step: 25 });
      assert.deepEqual(op(w), result);
      assert.deepEqual(at(w), range);
    });
  }

  it('lets appends run past the limit by its slack, then drops the excess at once', () => {
    const w = createListWindow({ size: 100, step: 25, slack: 3 });
    w.toNewest(1000);
    const drops = [1001, 1002, 1003, 1004, 1005].map((n) => w.added(n).dropOlder);
    assert.deepEqual(drops, [0, 0, 0, 4, 0]);
    assert.deepEqual(at(w), [904, 1005]);
  });

  it('knows what it holds and whether it reaches the newest end', () => {
    const w = createListWindow({ size: 100, step: 25 });
    w.around(500, 1000);
    assert.deepEqual([w.contains(449), w.contains(450), w.contains(549), w.contains(550)], [false, true, true, false]);
    assert.equal(w.atNewest(1000), false);
    w.toNewest(1000);
    assert.equal(w.atNewest(1000), true);
  });
});
