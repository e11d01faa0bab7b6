// The message context menu (right button on a feed row).

import { escapeHtml } from './dom.js';
import { placeMenu } from './emoji_rules.js';
import { state } from './state.js';
import { life } from './lifetime.js';
import { hooks } from './hooks.js';
import { closeOnOutside } from '../shared/outside_click.js';

let stopOutside = null;
life.onEnd(() => { stopOutside = null; });

export function closeContextMenu() {
  if (stopOutside) stopOutside();
  stopOutside = null;
  document.getElementById('ctx-menu')?.remove();
}

function openMenu(msg, x, y) {
  closeContextMenu();
  const own = state.currentUser && msg.user_id === state.currentUser.id;
  const item = (action, icon, text, danger = false) => `<div class="ctx-item${danger ? ' danger' : ''}" data-action="${action}"><i class="bi ${icon}"></i>${escapeHtml(text)}</div>`;
  let html = item('copy', 'bi-clipboard', 'Copy text')
    + item('react', 'bi-emoji-smile', 'Add reaction')
    + item('thread', 'bi-chat-dots', 'Reply in thread')
    + item('pin', 'bi-pin-angle', msg.pinned ? 'Unpin message' : 'Pin message');
  if (own) html += '<div class="ctx-divider"></div>' + item('edit', 'bi-pencil', 'Edit message') + item('delete', 'bi-trash', 'Delete message', true);
  const menu = document.createElement('div');
  menu.id = 'ctx-menu';
  menu.className = 'ctx-menu';
  menu.dataset.msgId = String(msg.id);
  menu.innerHTML = html;
  const { left, top } = placeMenu(x, y, { width: window.innerWidth, height: window.innerHeight });
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.addEventListener('click', (event) => {
    const entry = event.target.closest('[data-action]');
    if (!entry) return;
    const id = Number(menu.dataset.msgId);
    const current = state.messages.find((m) => m.id === id);
    closeContextMenu();
    switch (entry.dataset.action) {
      case 'copy': hooks.copyMessageText(id); break;
      case 'react': hooks.showEmojiPickerForMsg(id, event); break;
      case 'thread': hooks.openThread(id); break;
      case 'pin': hooks.togglePin(id, !!(current && current.pinned)); break;
      case 'edit': hooks.editMessage(id); break;
      case 'delete': hooks.deleteMessage(id); break;
      default: break;
    }
  });
  document.body.append(menu);
  stopOutside = closeOnOutside(life.listen, { isInside: (node) => menu.contains(node), close: closeContextMenu });
}

export function initContextMenu() {
  life.listen(document, 'contextmenu', (event) => {
    const row = event.target instanceof Element ? event.target.closest('#messages-container .message[data-msg-id]') : null;
    const msg = row ? state.messages.find((m) => m.id === Number(row.dataset.msgId)) : null;
    if (!row) {
      closeContextMenu();
      return;
    }
    event.preventDefault();
    if (msg) openMenu(msg, event.clientX, event.clientY);
  });
}
