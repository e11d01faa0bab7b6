// Element helpers every module uses.

import { escapeHtml } from '../shared/html.js';
import { initials, userColor } from './format.js';

export { escapeHtml };

export const $ = (id) => document.getElementById(id);

export function show(el, display = '') {
  if (el) el.style.display = display;
}

export function hide(el) {
  if (el) el.style.display = 'none';
}

// An avatar as HTML: colour and initials of the name; extra classes and an
// optional presence dot.
export function avatarHtml(name, { cls = '', attrs = '', presenceUserId = null, presence = null } = {}) {
  const dot = presenceUserId !== null
    ? `<span class="presence-dot ${presence === 'online' ? 'online' : 'offline'}" data-presence-user-id="${escapeHtml(presenceUserId)}"></span>`
    : '';
  return `<span class="avatar${cls ? ` ${cls}` : ''}"${attrs ? ` ${attrs}` : ''} style="background:${userColor(name)}">${escapeHtml(initials(name))}${dot}</span>`;
}

// Runs fn on the next turn of the event loop.
export const nextTurn = (fn) => setTimeout(fn, 0);
