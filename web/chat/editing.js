// Editing, deleting and copying messages; saves coming back from the editor page.

import { $ } from './dom.js';
import { findMessageAnywhere, renderText, revealMessage } from './feed.js';
import { rpc } from './rpc.js';
import { feedStore, patchMessage, removeMessage, state, threadStore } from './state.js';
import { showToast } from './toast.js';
import { closeContextMenu } from './context_menu.js';
import { revealReply } from './threads.js';
import { restoreFocus } from './keyboard_access.js';
import { life } from './lifetime.js';

const SAVED_PREFIX = 'olve-edit-saved-';

function textBoxOf(id) {
  const selector = `.message[data-msg-id="${CSS.escape(String(id))}"] .msg-text`;
  return document.querySelector(`#messages-container ${selector}`) || document.querySelector(`#thread-messages ${selector}`);
}

async function refreshOpenThread() {
  const parent = state.threadParent;
  if (!parent) return;
  try {
    const replies = await rpc('thread.replies', { thread_id: parent.id });
    if (state.threadParent === parent && Array.isArray(replies)) threadStore.reset(replies);
  } catch (err) {
    console.warn('thread.replies failed:', err);
  }
}

// Text typed in edit boxes that were neither saved nor cancelled, by
// message id. A row drawn again (the channel left and opened again, the
// window moved, the message changed elsewhere) gets its edit box back with
// that text, so the words are not thrown away with the old row.
const unsavedEdits = new Map();
life.onEnd(() => unsavedEdits.clear());

export function editMessage(id) {
  closeContextMenu();
  const msg = findMessageAnywhere(id);
  if (!msg) return;
  // A message outside the drawn rows is brought on screen first.
  if (!textBoxOf(id) && !revealMessage(id, { highlight: false })) revealReply(id);
  const box = textBoxOf(id);
  if (!box) return;
  if (box.querySelector('.msg-edit-box')) {
    box.querySelector('textarea')?.focus();
    return;
  }
  openEditBox(box, msg, { focus: true });
}

// Rows under `root` (or `root` itself) of messages with an unsaved edit
// open their edit box again, without taking the focus.
export function reopenEdits(root, { focus = false } = {}) {
  if (unsavedEdits.size === 0 || !root?.querySelectorAll) return;
  for (const id of unsavedEdits.keys()) {
    const selector = `.message[data-msg-id="${CSS.escape(String(id))}"] .msg-text`;
    const boxes = root.matches?.(selector) ? [root] : [...root.querySelectorAll(selector)];
    const msg = boxes.length ? findMessageAnywhere(id) : null;
    for (const box of boxes) if (msg && !box.querySelector('.msg-edit-box')) openEditBox(box, msg, { focus });
  }
}

function openEditBox(box, msg, { focus }) {
  const id = msg.id;
  // Where the keyboard goes back to when the edit ends: the composer after
  // its Up key, else the message's row.
  const opener = focus && document.activeElement instanceof HTMLElement && document.activeElement !== document.body
    ? document.activeElement : null;
  const wrap = document.createElement('div');
  wrap.className = 'msg-edit-box';
  const area = document.createElement('textarea');
  area.value = unsavedEdits.has(id) ? unsavedEdits.get(id) : msg.content || '';
  area.style.minHeight = '60px';
  area.style.width = '100%';
  const actions = document.createElement('div');
  actions.className = 'msg-edit-actions';
  const save = document.createElement('button');
  save.type = 'button';
  save.className = 'btn btn-primary btn-sm';
  save.textContent = 'Save';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.className = 'btn btn-sm';
  cancel.textContent = 'Cancel';
  actions.append(save, cancel);
  wrap.append(area, actions);
  box.classList.remove('msg-text-truncated');
  box.replaceChildren(wrap);
  if (focus) {
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }
  unsavedEdits.set(id, area.value);
  area.addEventListener('input', () => unsavedEdits.set(id, area.value));

  const giveBackFocus = () => {
    const row = box.closest('.message[data-msg-id]');
    if (opener?.isConnected && !opener.closest('.msg-edit-box')) restoreFocus(opener);
    else if (row?.isConnected) restoreFocus(row);
  };
  const close = () => {
    unsavedEdits.delete(id);
    const hadFocus = wrap.contains(document.activeElement);
    renderText(box, msg);
    if (hadFocus) giveBackFocus();
  };
  let saving = false;
  const doSave = async () => {
    if (saving) return;
    const text = area.value.trim();
    if (!text || text === (msg.content || '').trim()) {
      close();
      return;
    }
    saving = true;
    try {
      await rpc('message.update', { id, content: text });
    } catch (err) {
      saving = false;
      console.warn('message.update failed:', err);
      showToast('Failed to update', 'error');
      return;
    }
    // Saved: the rows the patch redraws show the new text, not the box.
    const hadFocus = wrap.contains(document.activeElement);
    unsavedEdits.delete(id);
    patchMessage(id, { content: text });
    if (box.isConnected && box.querySelector('.msg-edit-box')) close();
    else if (hadFocus) giveBackFocus();
    refreshOpenThread();
    showToast('Message updated');
  };
  save.addEventListener('click', doSave);
  cancel.addEventListener('click', close);
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      doSave();
    }
  });
}

export async function deleteMessage(id) {
  closeContextMenu();
  if (!window.confirm('Delete this message?')) return;
  try {
    await rpc('message.delete', { id });
  } catch (err) {
    console.warn('message.delete failed:', err);
    showToast('Failed to delete', 'error');
    return;
  }
  removeMessage(id);
  showToast('Message deleted');
}

export async function copyMessageText(id) {
  closeContextMenu();
  const msg = findMessageAnywhere(id);
  if (!msg) return;
  try {
    await navigator.clipboard.writeText(msg.content || '');
    showToast('Copied to clipboard');
  } catch {
    // the browser refused clipboard access
  }
}

// The editor page stores its saved text under olve-edit-saved-<id>.
function onStorage(event) {
  if (!event.key || !event.key.startsWith(SAVED_PREFIX)) return;
  const id = Number(event.key.slice(SAVED_PREFIX.length));
  if (event.newValue !== null) {
    // The feed's row redraws its text from the patch.
    if (feedStore.get(id)) patchMessage(id, { content: event.newValue, edited: true });
    showToast('Message updated');
  }
  try {
    localStorage.removeItem(event.key);
  } catch {
    // storage refused
  }
}

export function initEditing() {
  life.listen(window, 'storage', onStorage);
}

export function editLastOwnMessage() {
  if (!state.currentUser) return false;
  for (let i = state.messages.length - 1; i >= 0; i -= 1) {
    if (state.messages[i].user_id === state.currentUser.id) {
      editMessage(state.messages[i].id);
      return true;
    }
  }
  return false;
}

export { $ };
