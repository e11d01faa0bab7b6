// Pinning and the pinned-messages list.

import { escapeHtml } from './dom.js';
import { findMessageAnywhere, revealMessage, updatePinDOM } from './feed.js';
import { closeOverlay, openOverlay } from './overlay.js';
import { rpc } from './rpc.js';
import { state, userName, isViewedChannel } from './state.js';
import { showToast } from './toast.js';
import { loadMessages } from './channels.js';
import { timeStr } from './format.js';

// Pins or unpins; the message's flag is set to the new value (not flipped),
// so a pin event that came first is not undone.
export async function togglePin(id, pinned) {
  try {
    if (pinned) await rpc('message.unpin', { id });
    else await rpc('message.pin', { id });
  } catch (err) {
    console.warn('pin change failed:', err);
    showToast('Failed to pin/unpin', 'error');
    return;
  }
  showToast(pinned ? 'Message unpinned' : 'Message pinned');
  if (findMessageAnywhere(id)) updatePinDOM(id, !pinned);
}


function cardHtml(msg) {
  return `<div class="pinned-card" data-msg-id="${escapeHtml(msg.id)}"><div class="pinned-card-head">`
    + `<span class="pinned-card-author">${escapeHtml(userName(msg.user_id))}</span>`
    + `<span class="pinned-card-time">${escapeHtml(timeStr(msg.created_at))}</span>`
    + `<button type="button" class="pinned-unpin" data-unpin-id="${escapeHtml(msg.id)}" title="Unpin"><i class="bi bi-pin-angle-fill"></i></button></div>`
    + `<div class="pinned-card-text">${escapeHtml(msg.content || '')}</div></div>`;
}

export async function showPinnedMessages() {
  const channel = state.currentChannel;
  if (!channel) return;
  const open = document.getElementById('pinned-modal');
  if (open) {
    closeOverlay(open);
    return;
  }
  const overlay = openOverlay('pinned-modal', { title: 'Pinned Messages', body: '<div class="list-empty">Loading...</div>' });
  const body = overlay.querySelector('.modal-body');
  let list;
  try {
    list = await rpc('message.list_pinned', { channel_id: channel.id });
  } catch (err) {
    console.warn('message.list_pinned failed:', err);
    body.innerHTML = '<div class="list-empty">Failed to load pinned messages.</div>';
    return;
  }
  const pinned = Array.isArray(list) ? list : [];
  const empty = '<div class="list-empty">No pinned messages in this channel.</div>';
  body.innerHTML = pinned.length ? pinned.map(cardHtml).join('') : empty;
  body.addEventListener('click', async (event) => {
    const unpin = event.target.closest('[data-unpin-id]');
    if (unpin) {
      event.stopPropagation();
      const id = Number(unpin.dataset.unpinId);
      try {
        await rpc('message.unpin', { id });
      } catch (err) {
        console.warn('message.unpin failed:', err);
        showToast('Failed to unpin', 'error');
        return;
      }
      if (findMessageAnywhere(id)) updatePinDOM(id, false);
      unpin.closest('.pinned-card')?.remove();
      if (!body.querySelector('.pinned-card')) body.innerHTML = empty;
      showToast('Message unpinned');
      return;
    }
    const card = event.target.closest('.pinned-card');
    if (!card) return;
    const id = Number(card.dataset.msgId);
    closeOverlay(overlay);
    if (!revealMessage(id) && isViewedChannel(channel)) {
      await loadMessages(channel);
      revealMessage(id);
    }
  });
}

// The list shown again with fresh data (a pin changed elsewhere).
export function refreshPinnedList() {
  const open = document.getElementById('pinned-modal');
  if (open) closeOverlay(open);
  showPinnedMessages();
}
