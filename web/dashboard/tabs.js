// Tab switching and the refresh of the visible tab.

import { TABS } from './constants.js';
import { byId, setText } from './dom.js';
import { loadApiDocs } from './api_docs.js';
import { loadStats } from './stats.js';
import { state } from './state.js';

// Tab name -> loader; "api-docs" has none (it loads once, on its first visit).
const loaders = new Map();

export function registerLoader(tab, loader) {
  loaders.set(tab, loader);
}

export function isTab(name) {
  return TABS.includes(name);
}

export function closeDetailPanels() {
  document.querySelectorAll('.detail-panel.open').forEach((panel) => panel.classList.remove('open'));
}

export function switchTab(name) {
  document.querySelectorAll('.tab-pane').forEach((pane) => pane.classList.remove('active'));
  document.querySelectorAll('#main-tabs [data-tab]').forEach((btn) => {
    const chosen = btn.dataset.tab === name;
    btn.classList.toggle('active', chosen);
    // One tab stop for the bar; the arrow keys move between tabs.
    btn.setAttribute('aria-selected', String(chosen));
    btn.tabIndex = chosen ? 0 : -1;
  });
  byId(`tab-${name}`)?.classList.add('active');
  closeDetailPanels();
  if (name === 'api-docs' && !state.apiDocsLoaded) {
    state.apiDocsLoaded = true;
    loadApiDocs();
  }
  state.currentTab = name;
  if (window.location.hash !== `#${name}`) window.location.hash = name;
}

let refreshesRunning = 0;

export async function refreshAll() {
  setText('last-updated', new Date().toLocaleTimeString());
  const spinner = byId('sidebar-refresh-spinner');
  refreshesRunning += 1;
  if (spinner) spinner.style.display = '';
  const loader = loaders.get(state.currentTab);
  try {
    await Promise.allSettled([loadStats(), loader ? loader() : null]);
  } finally {
    refreshesRunning -= 1;
    if (spinner && refreshesRunning === 0) spinner.style.display = 'none';
  }
}

export function wireTabs() {
  byId('main-tabs')?.addEventListener('click', (event) => {
    const button = event.target.closest('[data-tab]');
    if (!button) return;
    switchTab(button.dataset.tab);
    refreshAll();
  });
  // The tab-list keys: arrows move to the previous or next tab, Home and End
  // to the first or last, each choosing it.
  byId('main-tabs')?.addEventListener('keydown', (event) => {
    const buttons = [...document.querySelectorAll('#main-tabs [data-tab]')];
    const at = buttons.indexOf(event.target.closest('[data-tab]'));
    if (at < 0) return;
    const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1 }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    const button = buttons[(next + buttons.length) % buttons.length];
    button.focus();
    switchTab(button.dataset.tab);
    refreshAll();
  });
}
