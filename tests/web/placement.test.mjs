// Where floating elements go (web/shared/placement.js): beside an anchor,
// the side it prefers or the other, kept inside the window.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { placeAtAnchor } from '../../web/shared/placement.js';

describe('placement beside an anchor', () => {
  const view = { width: 1000, height: 800 };
  const size = { width: 300, height: 200 };
  const button = (top, left, height = 30, width = 30) => ({ top, bottom: top + height, left, right: left + width });
  const cases = [
    ['below by default', button(100, 100), {}, { top: 130, left: 100 }],
    ['above when there is no room below', button(650, 100), { margin: 8 }, { top: 450, left: 100 }],
    ['below when there is no room above either way round', button(100, 100), { side: 'above', gap: 4 }, { top: 134, left: 100 }],
    ['moved up to stay inside at the bottom', button(150, 100, 550), { side: 'above', margin: 4 }, { top: 596, left: 100 }],
    ['its right edge on the anchor\'s', button(100, 500), { align: 'end' }, { top: 130, left: 230 }],
    ['moved left to the window\'s margin', button(100, 900), { margin: 8 }, { top: 130, left: 692 }],
    ['moved left to end at the anchor', button(100, 900), { overflow: 'anchor', margin: 8 }, { top: 130, left: 630 }],
    ['never past the left margin', button(100, 0), { align: 'end', margin: 8 }, { top: 130, left: 8 }],
  ];
  for (const [name, anchor, options, expected] of cases) {
    it(name, () => assert.deepEqual(placeAtAnchor(anchor, size, view, options), expected));
  }
});
