// The @-mention list of the main composer.

import { $, avatarHtml, escapeHtml } from './dom.js';
import { state } from './state.js';
import { life } from './lifetime.js';

const MAX_MATCHES = 6;
let matches = [];
let active = 0;
let atIndex = -1;
life.onEnd(() => {
  matches = [];
  active = 0;
  atIndex = -1;
});

function popup() {
  return $('mention-popup');
}

export function closeMentionList() {
  const el = popup();
  if (el) el.style.display = 'none';
  matches = [];
}

function isOpen() {
  const el = popup();
  return !!el && el.style.display !== 'none' && matches.length > 0;
}

// The query after the last at sign before the caret, or null when there is none.
export function mentionQuery(text, caret) {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf('@');
  if (at < 0) return null;
  if (at > 0 && before[at - 1] !== ' ' && before[at - 1] !== '\n') return null;
  const query = before.slice(at + 1);
  if (query.includes(' ')) return null;
  return { at, query: query.toLowerCase() };
}

function render() {
  const el = popup();
  if (!el) return;
  el.innerHTML = matches.map((u, i) => `<div class="mention-item${i === active ? ' active' : ''}" data-user-id="${escapeHtml(u.id)}">`
    + `${avatarHtml(u.name, { cls: 'avatar-sm' })}<span>${escapeHtml(u.name)}</span></div>`).join('');
  el.style.display = '';
}

function onInput() {
  const input = $('msg-input');
  if (!input) return;
  const found = mentionQuery(input.value, input.selectionStart ?? input.value.length);
  if (!found) {
    closeMentionList();
    return;
  }
  matches = state.users.filter((u) => String(u.name || '').toLowerCase().includes(found.query)
    || String(u.email || '').toLowerCase().includes(found.query)).slice(0, MAX_MATCHES);
  if (matches.length === 0) {
    closeMentionList();
    return;
  }
  atIndex = found.at;
  active = 0;
  render();
}

export function insertMention(userId) {
  const input = $('msg-input');
  const user = state.users.find((u) => u.id === Number(userId)) || matches[active];
  if (!input || !user || atIndex < 0) return;
  const caret = input.selectionStart ?? input.value.length;
  const text = `@${user.name} `;
  input.setRangeText(text, atIndex, caret, 'end');
  closeMentionList();
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// Keys while the list is open; true when the key was used here.
export function mentionKey(event) {
  if (!isOpen()) return false;
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    active = Math.max(0, Math.min(matches.length - 1, active + (event.key === 'ArrowDown' ? 1 : -1)));
    render();
    return true;
  }
  if (event.key === 'Enter' || event.key === 'Tab') {
    event.preventDefault();
    insertMention(matches[active].id);
    return true;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeMentionList();
    return true;
  }
  return false;
}

export function initMentionAutocomplete() {
  life.listen($('msg-input'), 'input', onInput);
  life.listen(popup(), 'mousedown', (event) => {
    const row = event.target.closest('[data-user-id]');
    if (!row) return;
    event.preventDefault();
    insertMention(Number(row.dataset.userId));
  });
}
