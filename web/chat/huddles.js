// Huddles (audio calls) through the page's HuddleManager: the anchor cards'
// buttons (huddle_cards.js draws the cards), starting, joining and leaving, the huddle bar, the sidebar
// indicators and the periodic reconciliation with the manager.

import { $, escapeHtml } from './dom.js';
import { initials, isHuddleAnchor, userColor } from './format.js';
import { loadMessages, selectChannel } from './channels.js';
import { HUDDLE_RECONCILE_MS } from './panel_rules.js';
import { renderChannelRow } from './sidebar.js';
import { state, isViewedChannel } from './state.js';
import { callState, inCall, manager, renderHuddleMessage } from './huddle_cards.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';
import { hooks } from './hooks.js';

function redrawCard(messageId) {
  const msg = state.messages.find((m) => m.id === messageId);
  if (!msg) return;
  document.querySelectorAll(`#messages-container .huddle-card[data-msg-id="${CSS.escape(String(messageId))}"]`)
    .forEach((card) => { card.outerHTML = renderHuddleMessage(msg); });
}

// Every anchor card of the feed, so Join and Leave follow the call.
function redrawAllCards() {
  for (const msg of state.messages) if (isHuddleAnchor(msg)) redrawCard(msg.id);
}

// Clicks on the cards' buttons (one listener on the feed).
export function initHuddleCardClicks() {
  life.listen($('messages-container'), 'click', (event) => {
    const btn = event.target.closest('.huddle-card [data-huddle-action]');
    if (!btn) return;
    if (btn.dataset.huddleAction === 'toggle') toggleHuddle();
    else if (btn.dataset.huddleAction === 'thread') hooks.openThread(Number(btn.dataset.threadId));
  });
}

// ----- Starting, joining, leaving ---------------------------------------------------------

export async function toggleHuddle() {
  const channel = state.currentChannel;
  if (!channel || !state.currentUser) return;
  const m = manager();
  if (!m) {
    showToast('Huddle feature not loaded', 'error');
    return;
  }
  if (inCall()) {
    await huddleLeave();
    return;
  }
  let record;
  try {
    record = await m.joinHuddle(channel.id);
  } catch (err) {
    showToast(`Failed to start huddle: ${err && err.message ? err.message : err}`, 'error');
    return;
  }
  // The call is live from here on: later failures are only logged.
  try {
    if (record && record.thread_message_id && isViewedChannel(channel)) {
      await loadMessages(channel);
      await hooks.openThread(record.thread_message_id);
    }
    await refreshChannelHuddleIndicator(channel.id);
  } catch (err) {
    console.warn('after joining the huddle:', err);
  }
}

export async function huddleLeave() {
  const m = manager();
  if (!m) return;
  try {
    await m.leaveHuddle();
  } catch (err) {
    console.warn('leaving the huddle failed:', err);
  }
  if (state.currentChannel) await refreshChannelHuddleIndicator(state.currentChannel.id);
}

export async function joinHuddleFromSidebar(channelId) {
  const id = Number(channelId);
  if (!state.currentChannel || state.currentChannel.id !== id) await selectChannel(id);
  if (inCall()) return;
  await toggleHuddle();
}

export async function huddleToggleMute() {
  const m = manager();
  if (!m) return;
  try {
    await m.toggleMute();
  } catch (err) {
    console.warn('toggling the microphone failed:', err);
  }
}

// ----- The bar ------------------------------------------------------------------------------

export function renderHuddleBar(huddleState = callState()) {
  const bar = $('huddle-bar');
  const btn = $('huddle-btn');
  const label = $('huddle-btn-label');
  const active = !!(huddleState && huddleState.active);
  if (!active) {
    if (bar) bar.style.display = 'none';
    btn?.classList.remove('active');
    if (label) label.textContent = 'Huddle';
  } else {
    if (bar) bar.style.display = '';
    btn?.classList.add('active');
    if (label) label.textContent = 'In huddle';
    const roomChannelId = huddleState.room ? huddleState.room.channel_id : null;
    const channel = state.channels.find((c) => c.id === roomChannelId) || state.currentChannel;
    const title = $('huddle-bar-title');
    if (title) title.innerHTML = `<i class="bi bi-headphones"></i>${escapeHtml(`Huddle in #${channel ? channel.name : ''}`)}`;
    const people = $('huddle-participants');
    if (people) {
      const list = Array.isArray(huddleState.participants) ? huddleState.participants : [];
      people.innerHTML = list.map((p) => {
        const name = p.user_name || 'Someone';
        const cls = `huddle-avatar${p.speaking ? ' speaking' : ''}${p.muted ? ' muted' : ''}`;
        return `<span class="${cls}" style="background:${userColor(name)}" title="${escapeHtml(name + (p.speaking ? ' (speaking)' : ''))}">`
          + `${escapeHtml(initials(name))}</span>`;
      }).join('');
    }
    const mute = $('huddle-mute-btn');
    if (mute) {
      mute.classList.toggle('muted', !!huddleState.muted);
      mute.innerHTML = `<i class="bi ${huddleState.muted ? 'bi-mic-mute-fill' : 'bi-mic-fill'}"></i>`;
    }
  }
  if (state.messages.some(isHuddleAnchor)) redrawAllCards();
}

// ----- Indicators and reconciliation ------------------------------------------------------------

export async function refreshChannelHuddleIndicator(channelId) {
  const m = manager();
  if (!m || channelId === null || channelId === undefined) return;
  const id = Number(channelId);
  const before = state.activeHuddles[id] ? state.activeHuddles[id].thread_message_id : null;
  try {
    const list = await m.list(id);
    const first = Array.isArray(list) && list.length > 0 ? list[0] : null;
    if (first) state.activeHuddles[id] = first;
    else delete state.activeHuddles[id];
    renderChannelRow(id);
    if (!state.currentChannel || state.currentChannel.id !== id) return;
    const now = first ? first.thread_message_id : null;
    if (before && !now) {
      // The card loses its Join or Leave at once; the feed is then
      // fetched again for the call's end.
      redrawCard(before);
      await loadMessages(state.currentChannel);
    } else if (now) {
      if (before && before !== now) redrawCard(before);
      redrawCard(now);
    }
  } catch (err) {
    console.warn('huddle indicator refresh failed:', err);
    delete state.activeHuddles[id];
    renderChannelRow(id);
  }
}

export function handleHuddleEvent(event) {
  const m = manager();
  if (!m || typeof m.handleWsEvent !== 'function') return;
  try {
    m.handleWsEvent(event);
  } catch (err) {
    console.warn('HuddleManager.handleWsEvent failed:', err);
  }
}

let reconcileTimer = null;
let subscribed = false;
life.onEnd(() => {
  reconcileTimer = null;
  subscribed = false;
});

export function initHuddleUI() {
  const m = manager();
  if (!m) return;
  if (!subscribed && typeof m.setOnStateChange === 'function') {
    subscribed = true;
    m.setOnStateChange((huddleState) => renderHuddleBar(huddleState));
  }
  renderHuddleBar();
  if (reconcileTimer === null) {
    reconcileTimer = life.every(() => {
      const channel = state.currentChannel;
      if (!channel) return;
      const s = callState();
      if (s && s.active && s.room && s.room.channel_id === channel.id) return;
      refreshChannelHuddleIndicator(channel.id).catch((err) => console.warn('huddle reconciliation failed:', err));
    }, HUDDLE_RECONCILE_MS);
  }
}
