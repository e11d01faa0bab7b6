// Short notices at the bottom of the page.

import { scheduleToastExit } from '../shared/toast.js';
import { TOAST_FADE_MS, TOAST_MS } from './config.js';

export function showToast(text, type = 'success') {
  const el = document.createElement('div');
  el.className = `toast ${type}`;
  el.textContent = text;
  document.body.appendChild(el);
  requestAnimationFrame(() => el.classList.add('show'));
  return scheduleToastExit(el, {
    visibleMs: TOAST_MS,
    fadeMs: TOAST_FADE_MS,
    fade: (node) => node.classList.remove('show'),
  });
}
