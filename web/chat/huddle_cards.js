// Huddle anchor cards in the feed and what they need of the page's
// HuddleManager; the feed draws them without the huddle controls above it.

import { escapeHtml } from './dom.js';
import { replyLabel, timeStr } from './format.js';
import { state } from './state.js';

export const manager = () => (typeof window.HuddleManager !== 'undefined' && window.HuddleManager ? window.HuddleManager : null);

export function callState() {
  const m = manager();
  if (!m || typeof m.getState !== 'function') return null;
  try {
    return m.getState() || null;
  } catch (err) {
    console.warn('HuddleManager.getState failed:', err);
    return null;
  }
}

export const inCall = () => !!(callState() && callState().active);

export function renderHuddleMessage(msg) {
  const ended = msg.kind === 'huddle_ended';
  const id = escapeHtml(msg.id);
  const record = state.currentChannel ? state.activeHuddles[state.currentChannel.id] : null;
  const active = !ended && !!record && record.thread_message_id === msg.id;
  let actions = '';
  if (active) {
    actions += inCall()
      ? '<button type="button" class="btn btn-sm btn-danger huddle-card-btn in-call" data-huddle-action="toggle">Leave</button>'
      : '<button type="button" class="btn btn-sm btn-primary huddle-card-btn" data-huddle-action="toggle">Join</button>';
  }
  const replies = state.threadCounts[msg.id] || 0;
  actions += `<button type="button" class="btn btn-sm huddle-card-btn" data-huddle-action="thread" data-thread-id="${id}">`
    + `<i class="bi bi-chat-dots"></i> ${replies > 0 ? escapeHtml(replyLabel(replies)) : 'Open thread'}</button>`;
  return `<div class="huddle-card${ended ? ' ended' : ''}${active ? ' active' : ''}" data-msg-id="${id}">`
    + '<i class="bi bi-headphones"></i><div class="huddle-card-info">'
    + `<div class="huddle-card-title">${escapeHtml(msg.content || '')}</div>`
    + `<div class="huddle-card-time">${escapeHtml(timeStr(msg.created_at))}</div></div>`
    + `<div class="huddle-card-actions">${actions}</div></div>`;
}
