// The connection status poller (static/js/connection-status.js): its three
// states, the popover, pausing while the page is hidden, restarts; then the
// chat page's corner dot against the real server and the stand-in backend.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';

import { browserSkipReason, launchBrowser, sleep, startPrefixProxy, startStack, waitFor } from './harness.mjs';

const skip = await browserSkipReason();

function setVisibility(page, state) {
  return page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

function dotState(page, dotId = 'status-dot', labelId = 'status-label') {
  return page.evaluate(([d, l]) => {
    const dot = document.getElementById(d);
    const label = document.getElementById(l);
    return {
      state: window._connectionStatusState,
      className: dot ? dot.className : null,
      title: dot ? dot.getAttribute('title') : null,
      label: label ? label.textContent : null,
    };
  }, [dotId, labelId]);
}

// The popover's text, once it is open.
async function popoverText(page) {
  await page.waitForSelector('.popover .conn-status-popover');
  return page.evaluate(() => document.querySelector('.popover').innerText.replace(/\s+/g, ' ').trim());
}

const LOOKS = {
  connected: { className: 'status-dot', title: 'Connected — click for details', label: '' },
  'backend-down': {
    className: 'status-dot backend-down', title: 'Backend unreachable — click for details', label: 'backend down',
  },
  disconnected: { className: 'status-dot disconnected', title: 'Disconnected — click for details', label: 'disconnected' },
};

describe('connection status poller', { skip: skip || false }, () => {
  let stack;
  let browser;

  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.close();
  });

  describe('module', () => {
    let page;
    let counts;

    // A bare page with the dot and label, Bootstrap and the poller script as
    // the server serves them; health addresses under /h/ are scripted here.
    async function openTestPage({ bootstrap = true, elements = true } = {}) {
      page = await browser.newPage();
      counts = {};
      page.on('request', (r) => {
        const p = new URL(r.url()).pathname;
        counts[p] = (counts[p] || 0) + 1;
      });
      await page.route('**/h/**', async (route) => {
        const name = new URL(route.request().url()).pathname.slice(3);
        switch (name) {
          case '503':
            return route.fulfill({ status: 503, body: 'busy' });
          case 'not-json':
            return route.fulfill({ status: 200, contentType: 'text/plain', body: 'all good' });
          case 'service-only':
            return route.fulfill({ status: 200, contentType: 'application/json', body: '{"service":"svc-x"}' });
          case 'slow':
            await sleep(5000);
            return route.fulfill({ status: 200, body: '{}' }).catch(() => {});
          case 'refused':
            return route.abort('connectionrefused');
          default:
            return route.fulfill({ status: 200, contentType: 'application/json', body: '{"service":"t","version":"1"}' });
        }
      });
      await page.route('**/poller-test', (route) => route.fulfill({
        contentType: 'text/html',
        body: `<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/static/css/bootstrap.min.css">
<style>#status-dot, #other-dot { display: inline-block; width: 10px; height: 10px; border-radius: 50%; background: #888; }</style>
</head><body style="padding:40px">
${elements ? '<span id="status-dot"></span> <span id="status-label"></span> <span id="other-dot"></span><span id="other-label"></span>' : ''}
${bootstrap ? '<script src="/static/js/bootstrap.bundle.min.js"></script>' : ''}
<script src="/static/js/connection-status.js"></script>
<script>
window.pings = 0;
window.changes = [];
window.pingMode = 'ok';
window.testPing = function () {
  window.pings++;
  if (window.pingMode === 'reject') return Promise.reject(new Error('backend gone'));
  if (window.pingMode === 'throw') throw new Error('ping threw');
  return Promise.resolve('pong');
};
window.recordChange = function (state, detail) { window.changes.push([state, detail === undefined ? null : detail]); };
</script></body></html>`,
      }));
      await page.goto(`${stack.url}/poller-test`);
    }

    // Starts the poller in the page; `extra` names page functions to pass.
    function start(options, { ping = true, record = true } = {}) {
      return page.evaluate(([opts, withPing, withRecord]) => {
        const o = { ...opts };
        if (withPing) o.pingFn = window.testPing;
        if (withRecord) o.onStateChange = window.recordChange;
        if (o.extraInfo === 'rows') o.extraInfoFn = () => Promise.resolve([{ label: 'Sessions', value: 3 }, { label: 'Mode', value: '<b>dev</b>' }]);
        if (o.extraInfo === 'fails') o.extraInfoFn = () => Promise.reject(new Error('no extras'));
        delete o.extraInfo;
        window.startConnectionStatusPoller(o);
        // Read at once: the new poller's first answer may come before another evaluate.
        return window._connectionStatusState;
      }, [options, ping, record]);
    }

    function waitState(state) {
      return page.waitForFunction((s) => window._connectionStatusState === s, state, { timeout: 10000 });
    }

    beforeEach(async () => {
      if (page) await page.close();
      page = null;
    });
    after(async () => {
      if (page) await page.close();
    });

    it('has no state before the first poll', async () => {
      await openTestPage();
      assert.equal(await page.evaluate(() => '_connectionStatusState' in window), true);
      assert.equal(await page.evaluate(() => window._connectionStatusState), undefined);
      assert.equal(await page.evaluate(() => typeof window._connectionStatusPollNow), 'function');
    });

    // health address, ping behaviour -> state, detail, ping called
    const OUTCOMES = [
      ['the real health document and a ping that resolves', '/health', 'ok', 'connected', null, true],
      ['a health answer of 503', '/h/503', 'ok', 'disconnected', 'HTTP 503', false],
      ['a refused health request', '/h/refused', 'ok', 'disconnected', 'Failed to fetch', false],
      ['a health body that is not JSON', '/h/not-json', 'ok', 'connected', null, true],
      ['a ping that rejects', '/health', 'reject', 'backend-down', 'backend gone', true],
      ['a ping that throws', '/health', 'throw', 'backend-down', 'ping threw', true],
    ];

    for (const [label, healthUrl, pingMode, state, detail, pinged] of OUTCOMES) {
      it(`${label} ends in ${state}`, async () => {
        await openTestPage();
        await page.evaluate((m) => { window.pingMode = m; }, pingMode);
        await start({ healthUrl, intervalMs: 60000 });
        await waitState(state);
        assert.deepEqual(await dotState(page), { state, ...LOOKS[state] });
        assert.deepEqual(await page.evaluate(() => window.changes), [[state, detail]]);
        assert.equal(await page.evaluate(() => window.pings), pinged ? 1 : 0);
      });
    }

    it('gives up on a health check after 3 seconds', async () => {
      await openTestPage();
      const t0 = Date.now();
      await start({ healthUrl: '/h/slow', intervalMs: 60000 });
      await waitState('disconnected');
      const took = Date.now() - t0;
      assert.ok(took >= 2900 && took < 4900, `gave up after ${took} ms`);
      const [[, detail]] = await page.evaluate(() => window.changes);
      assert.ok(detail, 'the time-out has a message');
      assert.equal(await page.evaluate(() => window.pings), 0);
    });

    // What the popover shows after one poll.
    const POPOVERS = [
      ['the real health document', '/health', 'ok', {}, 'Connected', 'rgb(63, 185, 80)',
        ['UI Server: ✅ olve_assistance v0.5.0', 'Backend: ✅ responding'], ['❌']],
      ['a body that is not JSON', '/h/not-json', 'ok', {}, 'Connected', 'rgb(63, 185, 80)',
        ['UI Server: ✅ olve_assistance', 'Backend: ✅ responding'], [' v']],
      ['a document without a version', '/h/service-only', 'ok', {}, 'Connected', 'rgb(63, 185, 80)',
        ['UI Server: ✅ svc-x Backend'], [' v']],
      ['a failing ping', '/health', 'reject', {}, 'Backend Down', 'rgb(240, 165, 0)',
        ['UI Server: ✅ olve_assistance v0.5.0', 'Backend: ❌ backend gone'], ['responding']],
      ['a 503', '/h/503', 'ok', {}, 'Disconnected', 'rgb(248, 81, 73)',
        ['UI Server: ❌ HTTP 503'], ['Backend']],
      ['no ping function', '/health', null, {}, 'Connected', 'rgb(63, 185, 80)',
        ['UI Server: ✅ olve_assistance v0.5.0'], ['Backend']],
      ['extra rows', '/health', 'ok', { extraInfo: 'rows' }, 'Connected', 'rgb(63, 185, 80)',
        ['Backend: ✅ responding Sessions: 3 Mode: <b>dev</b> Last checked: '], []],
      ['extra rows that fail', '/health', 'ok', { extraInfo: 'fails' }, 'Connected', 'rgb(63, 185, 80)',
        ['Backend: ✅ responding Last checked: '], ['Sessions']],
    ];

    for (const [label, healthUrl, pingMode, extra, heading, colour, has, hasNot] of POPOVERS) {
      it(`popover after ${label}`, async () => {
        await openTestPage();
        if (pingMode) await page.evaluate((m) => { window.pingMode = m; }, pingMode);
        await start({ healthUrl, intervalMs: 60000, ...extra }, { ping: pingMode !== null });
        await page.waitForFunction(() => window._connectionStatusState !== undefined);
        await page.click('#status-dot');
        const text = await popoverText(page);
        assert.ok(text.startsWith(`Connection Status ${heading} UI Server:`), text);
        for (const part of has) assert.ok(text.includes(part), `"${text}" includes "${part}"`);
        for (const part of hasNot) assert.ok(!text.includes(part), `"${text}" lacks "${part}"`);
        assert.match(text, /Last checked: \S.* ↺ Recheck now$/);
        const look = await page.evaluate(() => {
          const box = document.querySelector('.popover .conn-status-popover');
          return {
            colour: getComputedStyle(box.firstElementChild).color,
            width: box.getBoundingClientRect().width,
            injected: document.querySelectorAll('.popover b').length,
          };
        });
        assert.equal(look.colour, colour);
        assert.ok(look.width >= 220, `content is ${look.width}px wide`);
        assert.equal(look.injected, 0, 'texts are inserted as text');
      });
    }

    it('recheck runs a poll and redraws the open popover; a click outside closes it', async () => {
      await openTestPage();
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await waitState('connected');
      await page.click('#status-dot');
      assert.ok((await popoverText(page)).includes('Connected'));
      const before = counts['/health'];
      await page.evaluate(() => { window.pingMode = 'reject'; });
      await page.click('.popover button');
      await waitState('backend-down');
      assert.equal(counts['/health'], before + 1);
      await page.waitForFunction(() => document.querySelector('.popover')?.innerText.includes('Backend Down'));
      assert.ok((await popoverText(page)).includes('Backend: ❌ backend gone'));
      await page.mouse.click(5, 300);
      await page.waitForFunction(() => !document.querySelector('.popover'));
    });

    it('shows "Checking…" rows while a poll is under way', async () => {
      await openTestPage();
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await waitState('connected');
      await page.evaluate(() => {
        window.testPing = () => new Promise(() => {}); // never answers
      });
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await page.click('#status-dot');
      await page.waitForFunction(() =>
        (document.querySelector('.popover')?.innerText ?? '').replace(/\s+/g, ' ').includes('Backend: Checking…'));
      const text = await popoverText(page);
      assert.ok(text.includes('UI Server: ✅ olve_assistance v0.5.0'), text);
      assert.equal(await page.evaluate(() => window._connectionStatusState), undefined);
    });

    it('polls at the period and pauses while the page is hidden', async () => {
      await openTestPage();
      await start({ healthUrl: '/health', intervalMs: 200 });
      await waitFor(() => (counts['/health'] || 0) >= 3, { message: 'periodic polls' });
      await setVisibility(page, 'hidden');
      await sleep(300); // let a poll already under way finish
      const paused = counts['/health'];
      await sleep(1000);
      assert.equal(counts['/health'], paused, 'no health requests while hidden');
      const shownAt = Date.now();
      await setVisibility(page, 'visible');
      await waitFor(() => counts['/health'] > paused, { message: 'an immediate poll' });
      assert.ok(Date.now() - shownAt < 190, 'polled at once, not after a period');
      await waitFor(() => counts['/health'] >= paused + 3, { message: 'polling again' });
    });

    it('does not poll when started while hidden, until the page is shown', async () => {
      await openTestPage();
      await setVisibility(page, 'hidden');
      await start({ healthUrl: '/health', intervalMs: 100 });
      await sleep(600);
      assert.equal(counts['/health'] || 0, 0);
      await setVisibility(page, 'visible');
      await waitState('connected');
    });

    it('a second start replaces the options and leaves one timer', async () => {
      await openTestPage();
      await start({ healthUrl: '/h/first', intervalMs: 150 });
      await waitFor(() => counts['/h/first'] >= 2, { message: 'first poller running' });
      assert.equal(await start({ healthUrl: '/health', intervalMs: 150 }), undefined, 'state forgotten');
      const first = counts['/h/first'];
      const t0 = Date.now();
      await sleep(1500);
      const elapsed = Date.now() - t0;
      assert.equal(counts['/h/first'], first, 'the first options are gone');
      const polls = counts['/health'];
      // Two timers would poll twice as often; a loaded machine may bunch a few
      // late polls together, so allow some slack below that.
      assert.ok(polls <= Math.floor((elapsed / 150) * 1.4) + 2, `${polls} polls in ${elapsed} ms: one timer`);
      assert.ok(polls >= 3, `${polls} polls in ${elapsed} ms`);
    });

    it('a second start leaves one visibility listener', async () => {
      await openTestPage();
      // A long period, so that only the polls on showing the page count.
      await start({ healthUrl: '/h/first', intervalMs: 60000 });
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await waitState('connected');
      await setVisibility(page, 'hidden');
      const hidden = counts['/health'];
      await setVisibility(page, 'visible');
      await waitFor(() => counts['/health'] > hidden, { message: 'a poll on showing' });
      await sleep(500);
      assert.equal(counts['/health'], hidden + 1, 'showing the page polls once');
      assert.equal(counts['/h/first'], 1, 'the first start polled once and no more');
    });

    it('keeps polling when onStateChange throws', async () => {
      await openTestPage();
      await page.evaluate(() => {
        window.calls = 0;
        window.startConnectionStatusPoller({
          healthUrl: '/health',
          intervalMs: 150,
          pingFn: window.testPing,
          onStateChange() {
            window.calls++;
            throw new Error('listener bug');
          },
        });
      });
      await page.waitForFunction(() => window.calls >= 3);
      assert.deepEqual(await dotState(page), { state: 'connected', ...LOOKS.connected });
    });

    it('uses the given dot and label ids, and status-dot/status-label by default', async () => {
      await openTestPage();
      await start({ healthUrl: '/h/503', dotId: 'other-dot', labelId: 'other-label', intervalMs: 60000 });
      await waitState('disconnected');
      assert.deepEqual(await dotState(page, 'other-dot', 'other-label'),
        { state: 'disconnected', ...LOOKS.disconnected });
      assert.deepEqual(await dotState(page), { state: 'disconnected', className: '', title: null, label: '' });
    });

    it('works without the dot and label elements', async () => {
      await openTestPage({ elements: false });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await waitState('connected');
      assert.deepEqual(errors, []);
    });

    it('sets up the popover once Bootstrap arrives', async () => {
      await openTestPage({ bootstrap: false });
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await waitState('connected');
      await page.click('#status-dot');
      await sleep(300);
      assert.equal(await page.evaluate(() => !!document.querySelector('.popover')), false);
      await page.addScriptTag({ url: '/static/js/bootstrap.bundle.min.js' });
      await sleep(600);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('status-dot')).cursor), 'pointer');
      await page.click('#status-dot');
      assert.ok((await popoverText(page)).includes('Connected'));
    });

    it('stops waiting for Bootstrap after 20 tries', async () => {
      await openTestPage({ bootstrap: false });
      await start({ healthUrl: '/health', intervalMs: 60000 });
      await sleep(20 * 250 + 700);
      await page.addScriptTag({ url: '/static/js/bootstrap.bundle.min.js' });
      await sleep(600);
      await page.click('#status-dot');
      await sleep(300);
      assert.equal(await page.evaluate(() => !!document.querySelector('.popover')), false);
      assert.equal(await page.evaluate(() => window._connectionStatusState), 'connected');
    });
  });

  describe('chat page corner dot', () => {
    let page;
    let requests;

    async function openChat(url, query = '') {
      page = await browser.newPage();
      requests = [];
      page.on('request', (r) => requests.push({ path: decodeURI(new URL(r.url()).pathname), method: r.method(), headers: r.headers(), body: r.postData() }));
      // Keep the chat client out of these tests: only the poller talks to the backend.
      await page.route('**/static/js/chat-app.js', (r) => r.fulfill({
        contentType: 'text/javascript',
        body: 'window.CordylChat = { init() { window.chatInits = (window.chatInits || 0) + 1; } };',
      }));
      await page.goto(`${url}/${query}`);
    }
    const count = (p) => requests.filter((r) => r.path === p).length;

    beforeEach(async () => {
      stack.backend.requests.length = 0;
      stack.backend.respond = () => ({ result: 'pong' });
    });
    after(async () => {
      if (page) await page.close();
    });

    it('goes green with the real health endpoint and the backend ping', async () => {
      await openChat(stack.url);
      try {
        await page.waitForFunction(() => window._connectionStatusState === 'connected');
        assert.deepEqual(await dotState(page, 'conn-status-dot', 'conn-status-label'),
          { state: 'connected', ...LOOKS.connected });
        const ping = requests.find((r) => r.path === '/rpc');
        assert.equal(ping.method, 'POST');
        assert.equal(ping.headers['content-type'], 'application/json');
        assert.deepEqual(JSON.parse(ping.body), { jsonrpc: '2.0', id: 1, method: 'system.ping', params: {} });
        assert.equal(stack.backend.calls('system.ping').length, 1);
        assert.equal(count('/health'), 1);
        assert.equal(await page.evaluate(() => window.chatInits), 1);
        await page.click('#conn-status-dot');
        const text = await popoverText(page);
        assert.ok(text.includes('UI Server: ✅ olve_assistance v0.5.0'), text);
        assert.ok(text.includes('Backend: ✅ responding'), text);
        const look = await page.evaluate(() => {
          const cs = getComputedStyle(document.getElementById('conn-status-dot'));
          return [cs.position, cs.top, cs.right, cs.width, cs.height, cs.zIndex, cs.cursor];
        });
        assert.deepEqual(look, ['fixed', '8px', '8px', '8px', '8px', '9999', 'pointer']);
      } finally {
        await page.close();
        page = null;
      }
    });

    // What the stand-in does -> the popover's backend row.
    const BACKEND_DOWN = [
      ['answers with an RPC error', () => ({ error: { code: -32000, message: 'db offline' } }), /Backend: ❌ db offline/],
      ['hangs up', () => ({ hangup: true }), /Backend: ❌ .*JSON/],
    ];
    for (const [label, respond, row] of BACKEND_DOWN) {
      it(`turns amber when the backend ${label}`, async () => {
        stack.backend.respond = respond;
        await openChat(stack.url);
        try {
          await page.waitForFunction(() => window._connectionStatusState === 'backend-down');
          assert.deepEqual(await dotState(page, 'conn-status-dot', 'conn-status-label'),
            { state: 'backend-down', ...LOOKS['backend-down'] });
          await page.click('#conn-status-dot');
          assert.match(await popoverText(page), row);
          stack.backend.respond = () => ({ result: 'pong' });
          await page.click('.popover button');
          await page.waitForFunction(() => window._connectionStatusState === 'connected');
        } finally {
          await page.close();
          page = null;
        }
      });
    }

    it('turns amber when the backend is not running, red when the server is gone, and recovers', async () => {
      await openChat(stack.url);
      try {
        await page.waitForFunction(() => window._connectionStatusState === 'connected');
        await stack.backend.stop();
        await page.evaluate(() => window._connectionStatusPollNow());
        await page.waitForFunction(() => window._connectionStatusState === 'backend-down');

        await stack.server.stop();
        const pingsBefore = count('/rpc');
        await page.evaluate(() => window._connectionStatusPollNow());
        await page.waitForFunction(() => window._connectionStatusState === 'disconnected');
        assert.deepEqual(await dotState(page, 'conn-status-dot', 'conn-status-label'),
          { state: 'disconnected', ...LOOKS.disconnected });
        assert.equal(count('/rpc'), pingsBefore, 'no ping without the server');
        await page.click('#conn-status-dot');
        const text = await popoverText(page);
        assert.ok(text.includes('Disconnected UI Server: ❌ Failed to fetch'), text);
        assert.ok(!text.includes('Backend'), text);
        const red = await page.evaluate(() => {
          const cs = getComputedStyle(document.getElementById('conn-status-dot'));
          return [cs.backgroundColor, cs.animationName];
        });
        assert.deepEqual(red, ['rgb(220, 53, 69)', 'none']);
      } finally {
        await stack.server.start();
        await stack.backend.start();
      }
      try {
        await page.click('.popover button');
        await page.waitForFunction(() => window._connectionStatusState === 'connected');
      } finally {
        await page.close();
        page = null;
      }
    });

    // Dot class -> colour and pulse of the corner dot.
    const DOT_LOOKS = [
      ['status-dot', 'rgb(25, 135, 84)', 'conn-pulse', '2s'],
      ['status-dot backend-down', 'rgb(240, 165, 0)', 'conn-pulse', '3s'],
      ['status-dot disconnected', 'rgb(220, 53, 69)', 'none', null],
    ];
    it('colours the corner dot by its class', async () => {
      await openChat(stack.url, '?baseline=1');
      try {
        for (const [cls, colour, animation, duration] of DOT_LOOKS) {
          const got = await page.evaluate((c) => {
            const dot = document.getElementById('conn-status-dot');
            dot.className = c;
            const cs = getComputedStyle(dot);
            return [cs.backgroundColor, cs.animationName, cs.animationDuration, getComputedStyle(document.getElementById('conn-status-label')).display];
          }, cls);
          assert.equal(got[0], colour, cls);
          assert.equal(got[1], animation, cls);
          if (duration) assert.equal(got[2], duration, cls);
          assert.equal(got[3], 'none', 'the label stays hidden on the chat page');
        }
      } finally {
        await page.close();
        page = null;
      }
    });

    it('pauses while the page is hidden and polls at once when shown again', async () => {
      await openChat(stack.url);
      try {
        await page.waitForFunction(() => window._connectionStatusState === 'connected');
        await setVisibility(page, 'hidden');
        const hidden = count('/health');
        await sleep(5600);
        assert.equal(count('/health'), hidden, 'no polls while hidden');
        await setVisibility(page, 'visible');
        await waitFor(() => count('/health') === hidden + 1, { timeout: 1500, message: 'a poll right after showing' });
      } finally {
        await page.close();
        page = null;
      }
    });

    // Query -> whether the client starts and the poller runs.
    const BASELINE = [
      ['?baseline=1', false],
      ['?x=1&baseline=1', false],
      ['?baseline=1&y=2', false],
      ['?baseline=10', true],
      ['?xbaseline=1', true],
      ['?baseline=', true],
      ['', true],
    ];
    for (const [query, runs] of BASELINE) {
      it(`query ${JSON.stringify(query)} ${runs ? 'starts' : 'skips'} the client and the poller`, async () => {
        await openChat(stack.url, query);
        try {
          if (runs) {
            await page.waitForFunction(() => window._connectionStatusState === 'connected');
          } else {
            await sleep(1200);
          }
          assert.equal(await page.evaluate(() => window.chatInits ?? 0), runs ? 1 : 0);
          assert.equal(count('/health'), runs ? 1 : 0);
          assert.equal(await page.evaluate(() => document.getElementById('conn-status-dot').className), 'status-dot');
        } finally {
          await page.close();
          page = null;
        }
      });
    }

    it('under a prefix polls the prefixed health address and pings the backend behind the front proxy', async () => {
      const front = await startPrefixProxy({ uiSock: stack.server.uiSock, rpcSock: stack.server.rpcSock, prefix: '/team&co/ui' });
      await openChat(front.url);
      try {
        await page.waitForFunction(() => window._connectionStatusState === 'connected');
        assert.equal(count('/team&co/ui/health'), 1);
        assert.equal(count('/team&co/rpc/rpc'), 1);
        assert.equal(count('/rpc'), 0);
        const [ping] = stack.backend.calls('system.ping');
        assert.equal(ping.url, '/rpc');
      } finally {
        await page.close();
        page = null;
        await front.close();
      }
    });
  });

  describe('admin page status dot styles', () => {
    // Dot class -> colour, animation, whether the label shows.
    const ADMIN_LOOKS = [
      ['status-dot', 'rgb(63, 185, 80)', 'dash-pulse', '2s', false],
      ['status-dot backend-down', 'rgb(210, 153, 34)', 'dash-pulse', '3s', true],
      ['status-dot disconnected', 'rgb(248, 81, 73)', 'none', null, true],
    ];
    it('styles the three states and shows the label only for the bad ones', async () => {
      const page = await browser.newPage();
      try {
        await page.route('**/static/js/dashboard.js', (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
        await page.goto(`${stack.url}/admin`);
        for (const [cls, colour, animation, duration, labelShown] of ADMIN_LOOKS) {
          const got = await page.evaluate((c) => {
            const dot = document.getElementById('status-dot');
            dot.className = c;
            document.getElementById('status-label').textContent = 'x';
            const cs = getComputedStyle(dot);
            return [cs.backgroundColor, cs.animationName, cs.animationDuration,
              getComputedStyle(document.getElementById('status-label')).display !== 'none'];
          }, cls);
          assert.equal(got[0], colour, cls);
          assert.equal(got[1], animation, cls);
          if (duration) assert.equal(got[2], duration, cls);
          assert.equal(got[3], labelShown, cls);
        }
      } finally {
        await page.close();
      }
    });
  });
});
