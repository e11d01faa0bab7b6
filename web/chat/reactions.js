// Reactions and the emoji picker.

import { $, escapeHtml } from './dom.js';
import { filterEmojiCategories, placePicker } from './emoji_rules.js';
import { findMessageAnywhere } from './feed.js';
import { rpc } from './rpc.js';
import { patchMessage, state } from './state.js';
import { life } from './lifetime.js';
import { closeOnOutside } from '../shared/outside_click.js';

// Toggles the user's reaction. The answer is applied so that the result does
// not depend on whether the socket's message.reacted came first.
export async function toggleReaction(messageId, emoji) {
  if (!state.currentUser) return;
  const me = state.currentUser.id;
  let answer;
  try {
    answer = await rpc('message.toggle_react', { message_id: messageId, user_id: me, emoji });
  } catch (err) {
    console.warn('message.toggle_react failed:', err);
    return;
  }
  const msg = findMessageAnywhere(messageId);
  if (!msg) return;
  const list = Array.isArray(msg.reactions) ? msg.reactions : [];
  const mine = (r) => r.emoji === emoji && r.user_id === me;
  const present = list.some(mine);
  let reactions = list;
  if (answer && answer.action === 'removed') {
    if (present) reactions = list.filter((r) => !mine(r));
  } else if (!present) {
    reactions = [...list, { emoji, user_id: me }];
  }
  patchMessage(messageId, { reactions });
}

// ----- Picker ---------------------------------------------------------------------------------

// { kind: 'reaction', messageId } or { kind: 'composer', target: 'main' | 'thread' }
let mode = null;
life.onEnd(() => { mode = null; });

function picker() {
  return $('emoji-picker');
}

export function isEmojiPickerOpen() {
  const el = picker();
  return !!el && el.style.display !== 'none';
}

// The picker's own opening buttons toggle or move it themselves.
const PICKER_OPENERS = '#emoji-picker, .fmt-btn, .msg-action-btn, .ctx-item';
let stopOutside = null;
life.onEnd(() => { stopOutside = null; });

export function closeEmojiPicker() {
  if (stopOutside) stopOutside();
  stopOutside = null;
  const el = picker();
  if (el) el.style.display = 'none';
}

function fillGrid(query) {
  const grid = $('emoji-grid');
  if (!grid) return;
  const categories = filterEmojiCategories(query);
  if (categories.length === 0) {
    grid.innerHTML = '<div class="emoji-empty">No emoji found</div>';
    return;
  }
  grid.innerHTML = categories.map((c) => `<div class="emoji-category">${escapeHtml(c.name)}</div>`
    + c.emoji.map((e) => `<button type="button" class="emoji-btn" data-emoji="${escapeHtml(e)}">${escapeHtml(e)}</button>`).join('')).join('');
}

function openAt(anchor) {
  const el = picker();
  if (!el) return;
  fillGrid('');
  el.style.visibility = 'hidden';
  el.style.display = 'block';
  el.style.position = 'fixed';
  const rect = anchor ? anchor.getBoundingClientRect() : { top: window.innerHeight / 2, bottom: window.innerHeight / 2, left: 8, right: 8 };
  const { top, left } = placePicker(rect, { width: el.offsetWidth, height: el.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight });
  el.style.top = `${top}px`;
  el.style.left = `${left}px`;
  el.style.visibility = '';
  if (!stopOutside) {
    stopOutside = closeOnOutside(life.listen, {
      isInside: (node) => node instanceof Element && !!node.closest(PICKER_OPENERS),
      close: closeEmojiPicker,
    });
  }
  const search = $('emoji-search');
  if (search) {
    search.value = '';
    search.focus();
  }
}

function anchorOf(event) {
  const target = event && event.target;
  if (!(target instanceof Element)) return null;
  return target.closest('button') || target;
}

export function toggleEmojiPicker(target, event) {
  mode = { kind: 'composer', target: target === 'thread' ? 'thread' : 'main' };
  if (isEmojiPickerOpen()) {
    closeEmojiPicker();
    return;
  }
  openAt(anchorOf(event));
}

export function showEmojiPickerForMsg(messageId, event) {
  mode = { kind: 'reaction', messageId };
  openAt(anchorOf(event));
}

export function addReaction(messageId, event) {
  showEmojiPickerForMsg(messageId, event);
}

export function filterEmojis(query) {
  fillGrid(query);
}

export function pickEmoji(emoji) {
  closeEmojiPicker();
  if (!mode) return;
  if (mode.kind === 'reaction') {
    toggleReaction(mode.messageId, emoji);
    return;
  }
  const input = $(mode.target === 'thread' ? 'thread-input' : 'msg-input');
  if (!input) return;
  const start = input.selectionStart ?? input.value.length;
  input.setRangeText(emoji, start, input.selectionEnd ?? start, 'end');
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const btn = $(mode.target === 'thread' ? 'thread-send-btn' : 'send-btn');
  if (btn && input.value.trim()) btn.disabled = false;
}

export function initEmojiPicker() {
  life.listen($('emoji-grid'), 'click', (event) => {
    const btn = event.target.closest('[data-emoji]');
    if (btn) pickEmoji(btn.dataset.emoji);
  });
}
