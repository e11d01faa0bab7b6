// Light and dark: the toggle, the stored choice and the host's message.

import { THEME_STORAGE_KEY } from './constants.js';
import { byId } from './dom.js';

function readStored() {
  try {
    return localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return null;
  }
}

function store(theme) {
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
}

export function currentTheme() {
  return document.documentElement.getAttribute('data-bs-theme') || 'dark';
}

// The icon (a sun in dark mode, a moon otherwise) and the code highlighting
// sheet that match the root element's theme.
export function showTheme() {
  const dark = currentTheme() === 'dark';
  const icon = byId('theme-icon');
  if (icon) icon.className = dark ? 'bi bi-sun' : 'bi bi-moon';
  const darkSheet = byId('hljs-theme-dark');
  const lightSheet = byId('hljs-theme-light');
  if (darkSheet) darkSheet.disabled = !dark;
  if (lightSheet) lightSheet.disabled = dark;
}

export function setTheme(theme) {
  document.documentElement.setAttribute('data-bs-theme', theme);
  store(theme);
  showTheme();
}

export function toggleTheme() {
  setTheme(currentTheme() === 'dark' ? 'light' : 'dark');
}

export function initTheme() {
  const stored = readStored();
  if (stored) document.documentElement.setAttribute('data-bs-theme', stored);
  showTheme();
  byId('theme-toggle')?.addEventListener('click', toggleTheme);
  // The host shell's "olve:theme" message may set the attribute directly.
  new MutationObserver(showTheme).observe(document.documentElement, { attributes: true, attributeFilter: ['data-bs-theme'] });
  // The host frame tells a framed dashboard which theme to use.
  window.addEventListener('message', (event) => {
    if (event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data.type !== 'theme-change') return;
    if (typeof data.theme !== 'string' || data.theme === '') return;
    setTheme(data.theme);
  });
}
