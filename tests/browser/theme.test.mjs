// Theme start-up of the chat and editor pages: the stored "theme" value
// picks the palette (only exactly "light" or "dark" count), the chat page
// hands the choice to Mermaid, and the palette follows data-bs-theme alone.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { browserSkipReason, launchBrowser, startStack } from './harness.mjs';

// Stored value (undefined: nothing stored; THROWS: storage unusable) -> theme.
const THROWS = Symbol('storage throws');
const STORED = [
  [undefined, 'dark'],
  ['dark', 'dark'],
  ['light', 'light'],
  ['Light', 'dark'],
  ['LIGHT', 'dark'],
  [' light', 'dark'],
  ['light ', 'dark'],
  ['purple', 'dark'],
  ['', 'dark'],
  [THROWS, 'dark'],
];

// Palette of the chat page: token -> [dark, light]. Text tokens reach WCAG AA
// (4.5:1) on the background, surface and sidebar of their theme.
const CHAT_TOKENS = {
  '--bg': ['#1a1a2e', '#ffffff'],
  '--surface': ['#16213e', '#f8f9fa'],
  '--surface-hover': ['#1e2d4d', '#e9ecef'],
  '--border': ['#2a2a4a', '#dee2e6'],
  '--text': ['#e0e0e0', '#212529'],
  '--text-secondary': ['#8888aa', '#687078'],
  '--text-muted': ['#8686a4', '#64707d'],
  '--primary': ['#3b82f6', '#0e65f4'],
  '--primary-hover': ['#2563eb', '#2563eb'],
  '--danger': ['#ef4444', '#d62536'],
  '--success': ['#22c55e', '#187f4f'],
  '--warning': ['#f59e0b', '#ffc107'],
  '--sidebar-bg': ['#0f1628', '#f1f3f5'],
  '--sidebar-hover': ['#1a2540', '#e9ecef'],
  '--sidebar-active': ['#1e3a5f', '#d0e2ff'],
  '--sidebar-text': ['#8899bb', '#495057'],
  '--sidebar-text-bright': ['#d0d8e8', '#212529'],
  '--msg-hover': ['rgba(255,255,255,0.03)', 'rgba(0,0,0,0.03)'],
  '--input-bg': ['#0f1628', '#ffffff'],
  '--input-border': ['#2a2a4a', '#ced4da'],
};

// The editor page's own palette.
const EDITOR_TOKENS = {
  '--bg': ['#1a1a2e', '#ffffff'],
  '--surface': ['#16213e', '#f8f9fa'],
  '--surface-hover': ['#1e2d4a', '#e9ecef'],
  '--border': ['#2a3a5c', '#dee2e6'],
  '--text': ['#e8eaf6', '#212529'],
  '--text-secondary': ['#8892b0', '#687078'],
  '--primary': ['#3b82f6', '#0e65f4'],
  '--primary-hover': ['#2563eb', '#2563eb'],
  '--danger': ['#ef4444', '#d62536'],
  '--success': ['#22c55e', '#187f4f'],
};

const BODY_BG = { dark: 'rgb(26, 26, 46)', light: 'rgb(255, 255, 255)' };

const PAGES = [
  { name: 'chat', path: '/?baseline=1', tokens: CHAT_TOKENS },
  { name: 'editor', path: '/editor?id=7', tokens: EDITOR_TOKENS },
];

const skip = await browserSkipReason();

describe('theme start-up', { skip: skip || false }, () => {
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

  async function openWithStoredTheme(pagePath, stored) {
    const context = await browser.newContext();
    if (stored === THROWS) {
      await context.addInitScript(() => {
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new DOMException('The operation is insecure.', 'SecurityError');
          },
        });
      });
    } else if (stored !== undefined) {
      await context.addInitScript((value) => window.localStorage.setItem('theme', value), stored);
    }
    const page = await context.newPage();
    await page.goto(stack.url + pagePath);
    return { context, page };
  }

  function readTokens(page, names) {
    return page.evaluate((list) => {
      const cs = getComputedStyle(document.documentElement);
      return Object.fromEntries(list.map((n) => [n, cs.getPropertyValue(n).trim()]));
    }, names);
  }

  for (const { name, path: pagePath, tokens } of PAGES) {
    for (const [stored, expected] of STORED) {
      const label = stored === THROWS ? 'unusable storage' : `stored ${JSON.stringify(stored)}`;
      it(`${name}: ${label} gives the ${expected} theme`, async () => {
        const { context, page } = await openWithStoredTheme(pagePath, stored);
        try {
          const got = await page.evaluate(() => ({
            attr: document.documentElement.getAttribute('data-bs-theme'),
            global: window.__olveCordylTheme,
            body: getComputedStyle(document.body).backgroundColor,
            mermaidTheme: typeof mermaid === 'undefined' ? null : mermaid.mermaidAPI.getConfig().theme,
          }));
          assert.equal(got.attr, expected);
          assert.equal(got.body, BODY_BG[expected]);
          if (name === 'chat') {
            assert.equal(got.global, expected);
            assert.equal(got.mermaidTheme, expected === 'light' ? 'default' : 'dark');
          } else {
            assert.equal(got.global, undefined, 'the editor page sets no window global');
            assert.equal(got.mermaidTheme, null, 'the editor page loads no diagram library');
          }
          const want = Object.fromEntries(Object.entries(tokens).map(([k, v]) => [k, v[expected === 'dark' ? 0 : 1]]));
          assert.deepEqual(await readTokens(page, Object.keys(tokens)), want);
        } finally {
          await context.close();
        }
      });
    }

    it(`${name}: the palette follows data-bs-theme set later, including its removal`, async () => {
      const { context, page } = await openWithStoredTheme(pagePath, 'light');
      try {
        const names = Object.keys(tokens);
        const pick = (i) => Object.fromEntries(Object.entries(tokens).map(([k, v]) => [k, v[i]]));
        await page.evaluate(() => document.documentElement.setAttribute('data-bs-theme', 'dark'));
        assert.deepEqual(await readTokens(page, names), pick(0));
        await page.evaluate(() => document.documentElement.setAttribute('data-bs-theme', 'light'));
        assert.deepEqual(await readTokens(page, names), pick(1));
        await page.evaluate(() => document.documentElement.removeAttribute('data-bs-theme'));
        assert.deepEqual(await readTokens(page, names), pick(0), 'no attribute means dark');
        assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), BODY_BG.dark);
      } finally {
        await context.close();
      }
    });
  }

  it('no page writes the stored theme', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`${stack.url}/editor?id=1`);
      await page.evaluate(() => localStorage.setItem('theme', 'purple'));
      for (const p of ['/?baseline=1', '/editor?id=1', '/editor']) {
        await page.goto(stack.url + p);
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');
      }
      await page.evaluate(() => localStorage.removeItem('theme'));
      await page.goto(`${stack.url}/editor?id=1`);
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), null);
      await page.evaluate(() => localStorage.setItem('theme', 'purple'));
      await page.goto(`${stack.url}/?baseline=1`);
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'purple');
    } finally {
      await context.close();
    }
  });
});
