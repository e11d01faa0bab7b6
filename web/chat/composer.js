// The main composer: keys, auto-grow, formatting, drafts and sending.

import { $ } from './dom.js';
import { COMPOSER_MAX_HEIGHT } from './config.js';
import { dropSentAttachments, switchPendingAttachments } from './attachments.js';
import { advanceReadCursor, scrollToBottom, upsertMainMessage } from './feed.js';
import { hooks } from './hooks.js';
import { loadDraft, saveDraft } from './drafts.js';
import { queueOutgoing } from './outbox.js';
import { notifyTyping, stopOwnTyping } from './own_typing.js';
import { rpc } from './rpc.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';

// The channel whose draft the main input holds.
let draftChannelId = null;
life.onEnd(() => { draftChannelId = null; });

function input() {
  return $('msg-input');
}

export function updateSendButton() {
  const el = input();
  const btn = $('send-btn');
  if (!el || !btn) return;
  btn.disabled = !(el.value.trim() || state.pendingAttachments.length > 0);
}

export function saveCurrentDraft() {
  const el = input();
  if (el && state.currentUser && draftChannelId !== null) saveDraft(state.currentUser.id, draftChannelId, el.value);
}

// The composer now belongs to `channelId`: the text typed there before comes back.
export function restoreDraft(channelId) {
  const el = input();
  if (!el) return;
  if (draftChannelId === channelId) return;
  saveCurrentDraft();
  draftChannelId = channelId;
  switchPendingAttachments(channelId);
  const draft = state.currentUser ? loadDraft(state.currentUser.id, channelId) : '';
  // The height follows the text alone: the same text keeps it (and spares
  // the layout that measuring costs).
  if (el.value !== draft) {
    el.value = draft;
    autoGrow(el);
  }
  updateSendButton();
}

export function autoGrow(el) {
  if (!el) return;
  el.style.height = 'auto';
  el.style.height = `${Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
}

export function handleInputKey(event) {
  if (hooks.mentionKey(event)) return;
  let sent = false;
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sent = true;
    sendMessage();
  }
  life.later(() => {
    updateSendButton();
    // An empty composer is no typing: a key that came just before Enter
    // would otherwise signal a start after the send's stop.
    if (!sent && input()?.value) notifyTyping();
  }, 0);
}

// Wraps the selection in the marker (kept selected), or puts the caret
// between two markers.
export function insertFormat(marker) {
  const el = input();
  if (!el) return;
  const { selectionStart: start, selectionEnd: end, value } = el;
  if (start !== end) {
    el.setRangeText(`${marker}${value.slice(start, end)}${marker}`, start, end, 'end');
    el.setSelectionRange(start + marker.length, end + marker.length);
  } else {
    el.setRangeText(marker + marker, start, end, 'end');
    el.setSelectionRange(start + marker.length, start + marker.length);
  }
  el.focus();
  saveCurrentDraft();
  updateSendButton();
}

export function insertPrefix(prefix) {
  const el = input();
  if (!el) return;
  const pos = el.selectionStart;
  el.setRangeText(`\n${prefix}`, pos, el.selectionEnd, 'end');
  el.focus();
  autoGrow(el);
  saveCurrentDraft();
  updateSendButton();
}

export async function sendMessage() {
  const el = input();
  if (!el) return;
  const text = el.value.trim();
  const attachments = state.pendingAttachments.slice();
  const channel = state.currentChannel;
  const user = state.currentUser;
  if ((!text && attachments.length === 0) || !channel || !user) return;
  const typed = el.value;
  el.value = '';
  el.style.height = 'auto';
  const btn = $('send-btn');
  if (btn) btn.disabled = true;

  const refused = (err) => {
    console.error('message.send failed:', err);
    showToast('Failed to send message', 'error');
    // Nothing typed is lost: the text goes back (before anything typed since).
    if (draftChannelId === channel.id) {
      el.value = el.value ? `${typed}\n${el.value}` : typed;
      autoGrow(el);
      saveCurrentDraft();
      updateSendButton();
    } else {
      saveDraft(user.id, channel.id, typed);
    }
  };
  // HOOK(outbox): a message without attachments goes through the outbox
  // (a pending row at once, sent when connected, never twice).
  if (attachments.length === 0 && queueOutgoing({ channelId: channel.id, content: text, onRefused: refused })) {
    if (draftChannelId === channel.id) saveCurrentDraft();
    else saveDraft(user.id, channel.id, '');
    updateSendButton();
    stopOwnTyping();
    return;
  }

  const params = { channel_id: channel.id, user_id: user.id, content: text };
  if (attachments.length > 0) params.attachment_ids = attachments.map((a) => a.id);
  let message;
  try {
    message = await rpc('message.send', params);
  } catch (err) {
    refused(err);
    return;
  }

  dropSentAttachments(attachments.map((a) => a.id));
  if (draftChannelId === channel.id) saveCurrentDraft();
  else saveDraft(user.id, channel.id, '');
  updateSendButton();
  showSentMessage(message);
  stopOwnTyping();
}

// A message the backend has stored: into the feed when its channel is viewed.
export function showSentMessage(message) {
  if (message && state.currentChannel && message.channel_id === state.currentChannel.id) {
    upsertMainMessage(message);
    scrollToBottom();
    advanceReadCursor(message.channel_id, message.id);
  }
}

// Saves the draft as the user types (input events of the main composer).
export function initComposer() {
  life.listen(input(), 'input', () => {
    saveCurrentDraft();
    // Pasted or dropped text enables sending too, not only typed keys.
    updateSendButton();
  });
}
