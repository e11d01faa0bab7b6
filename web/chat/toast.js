// Short notices at the bottom of the page.

import { TOAST_FADE_MS, TOAST_MS } from './config.js';

export function showToast(text, type = 'success') {
  const el = document.createElement('div');
  el.className = `toast ${type}`;
  el.textContent = text;
  document.body.appendChild(el);
  requestAnimationFrame(() => el.classList.add('show'));
  setTimeout(() => {
    el.classList.remove('show');
    setTimeout(() => el.remove(), TOAST_FADE_MS);
  }, TOAST_MS);
  return el;
}
