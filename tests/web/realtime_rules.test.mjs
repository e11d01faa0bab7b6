// The event socket's numbering rules over whole connection histories: the
// same page dropping and resuming on one process, and moving to another UI
// process (several processes behind the front proxy, README "Running more
// than one process"), where the user's session is numbered differently.
// The small client below does with the rules what web/chat/realtime.js does.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { classifySeq, socketUrl } from '../../web/chat/realtime_rules.js';

function client() {
  return { lastSeq: 0, wsSeq: 0, opened: false, applied: [], gaps: 0 };
}

// Opens the page's next socket; returns its address.
function open(page) {
  const url = socketUrl({
    secure: false, host: 'h', basePath: '', userId: 7, resumeFrom: page.opened ? page.lastSeq : 0,
  });
  page.opened = true;
  page.wsSeq = 0;
  return url;
}

function receive(page, ...frames) {
  for (const frame of frames) {
    const r = classifySeq(frame, page);
    if (!r.apply) continue;
    page.lastSeq = r.lastSeq;
    page.wsSeq = r.wsSeq;
    if (r.gap) page.gaps += 1;
    if (frame.type === 'resume.failed') page.lastSeq = 0;
    page.applied.push(typeof frame.seq === 'number' ? frame.seq : frame.type);
  }
}

const ev = (...seqs) => seqs.map((seq) => ({ seq, type: 'message.created' }));

describe('event numbering across sockets', () => {
  it('resumes on the same session: the replay continues, copies that follow it are dropped once', () => {
    const page = client();
    assert.equal(open(page), 'ws://h/ws/user/7');
    receive(page, ...ev(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
    assert.equal(open(page), 'ws://h/ws/user/7?resume_from=10');
    page.applied = [];
    // Replay 11..13, then the live stream repeats 12 and 13 (published during set-up).
    receive(page, ...ev(11, 12, 13, 12, 13, 14));
    assert.deepEqual(page.applied, [11, 12, 13, 14]);
    assert.equal(page.lastSeq, 14);
    assert.equal(page.gaps, 0);
  });

  it('moves into a session of another process that numbers lower: nothing is dropped', () => {
    // The hazard of a filter on the highest number ever seen: a page at 500
    // resumes into a session at 3, gets an empty replay (no failure), and its
    // live 4, 5, 6 would be dropped until they passed 500.
    const page = client();
    open(page);
    receive(page, ...ev(...Array.from({ length: 500 }, (_, i) => i + 1)));
    assert.equal(open(page), 'ws://h/ws/user/7?resume_from=500');
    page.applied = [];
    receive(page, ...ev(4, 5, 6));
    assert.deepEqual(page.applied, [4, 5, 6]);
    assert.equal(page.gaps, 0, 'the first number of a socket is not a gap');
    // The resume point stays the highest number seen; the next socket's
    // frames are applied all the same.
    assert.equal(page.lastSeq, 500);
    assert.equal(open(page), 'ws://h/ws/user/7?resume_from=500');
    receive(page, ...ev(7, 8));
    assert.deepEqual(page.applied, [4, 5, 6, 7, 8]);
  });

  it('moves to a process without a session: no_buffer, then numbering from 1 without a resume next time', () => {
    const page = client();
    open(page);
    receive(page, ...ev(1, 2, 3, 4));
    assert.equal(open(page), 'ws://h/ws/user/7?resume_from=4');
    page.applied = [];
    receive(page, { reason: 'no_buffer', type: 'resume.failed' }, ...ev(1, 2));
    assert.deepEqual(page.applied, ['resume.failed', 1, 2]);
    assert.equal(page.lastSeq, 2);
    receive(page, { reason: 'no_buffer', type: 'resume.failed' });
    assert.equal(open(page), 'ws://h/ws/user/7');
  });

  it('moves into a session that numbers higher: its replay is applied, its copies are not', () => {
    // Resume from 5 into a session at 9 holding 1..9: 6..9 are replayed
    // (events the page may have had from the other process; message upserts
    // ignore them), then the live stream repeats 9.
    const page = client();
    open(page);
    receive(page, ...ev(1, 2, 3, 4, 5));
    open(page);
    page.applied = [];
    receive(page, ...ev(6, 7, 8, 9, 9, 10));
    assert.deepEqual(page.applied, [6, 7, 8, 9, 10]);
    assert.equal(page.lastSeq, 10);
  });

  it('notices skipped numbers on one socket only', () => {
    const page = client();
    open(page);
    receive(page, ...ev(1, 2, 5));
    assert.equal(page.gaps, 1);
    open(page);
    receive(page, ...ev(40));
    assert.equal(page.gaps, 1);
    receive(page, ...ev(42));
    assert.equal(page.gaps, 2);
  });

  it('treats anything but a positive integer "seq" as an unnumbered frame', () => {
    for (const seq of [0, -1, 1.5, Number.NaN, Infinity, '3', null]) {
      assert.deepEqual(classifySeq({ seq, type: 'x' }, { lastSeq: 5, wsSeq: 5 }),
        { apply: true, lastSeq: 5, wsSeq: 5, gap: false }, String(seq));
    }
    assert.deepEqual(classifySeq(null, { lastSeq: 5, wsSeq: 5 }), { apply: true, lastSeq: 5, wsSeq: 5, gap: false });
  });
});
