// Document-level keys and the shortcut help.

import { $ } from './dom.js';
import { openOverlay } from './overlay.js';
import { closeFirstOverlay } from './overlay.js';
import { closeEmojiPicker, isEmojiPickerOpen } from './reactions.js';
import { showSearchModal } from './search.js';
import { closeThread } from './threads.js';
import { editLastOwnMessage } from './editing.js';
import { state } from './state.js';
import { insertFormat } from './composer.js';
import { life } from './lifetime.js';

const SHORTCUTS = [
  ['Enter', 'Send message'],
  ['Shift+Enter', 'New line'],
  ['Ctrl+K', 'Search channels'],
  ['Escape', 'Close panel / cancel edit'],
  ['Ctrl+B', 'Bold text'],
  ['Ctrl+I', 'Italic text'],
  ['@name', 'Mention a user'],
  ['Up', 'Edit last message (when input empty)'],
  ['Ctrl+/', 'Show this help'],
];

export function showKeyboardShortcuts() {
  const rows = SHORTCUTS.map(([key, text]) => `<tr><td><kbd>${key}</kbd></td><td>${text}</td></tr>`).join('');
  openOverlay('shortcuts-modal', { title: 'Keyboard Shortcuts', body: `<table class="shortcut-table">${rows}</table>` });
}

function onKeyDown(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (event.key === 'Escape') {
    if (isEmojiPickerOpen()) {
      closeEmojiPicker();
      return;
    }
    if (closeFirstOverlay()) return;
    if (state.threadParent) closeThread();
    return;
  }
  if (mod && event.key.toLowerCase() === 'k') {
    event.preventDefault();
    showSearchModal();
    return;
  }
  if (mod && (event.key === 'b' || event.key === 'i') && document.activeElement === $('msg-input')) {
    event.preventDefault();
    insertFormat(event.key === 'b' ? '**' : '_');
    return;
  }
  if (mod && event.key === '/') {
    event.preventDefault();
    showKeyboardShortcuts();
    return;
  }
  if (event.key === 'ArrowUp' && !event.shiftKey && !event.ctrlKey) {
    const input = $('msg-input');
    if (input && document.activeElement === input && input.value === '') {
      if (editLastOwnMessage()) event.preventDefault();
    }
  }
}

export function initKeyboard() {
  life.listen(document, 'keydown', onKeyDown);
}
