// Short notices at the bottom of the page (web/shared/toast.js).

import { showToastIn } from '../shared/toast.js';
import { TOAST_FADE_MS, TOAST_MS } from './config.js';

// Screen readers read a toast out: an error at once, anything else when
// the reader is idle.
export function showToast(text, type = 'success') {
  return showToastIn(document.body, {
    className: `toast ${type}`,
    role: type === 'error' ? 'alert' : 'status',
    text,
    visibleMs: TOAST_MS,
    fadeMs: TOAST_FADE_MS,
    enter: (node) => node.classList.add('show'),
    fade: (node) => node.classList.remove('show'),
  });
}
