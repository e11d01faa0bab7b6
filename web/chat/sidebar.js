// The sidebar: channel and direct-message lists with unread badges, the
// filter, section toggles and the signed-in user block.

import { $, avatarHtml, escapeHtml } from './dom.js';
import { unreadLabel } from './format.js';
import { channelDisplayName, dmPeers, findUser, state } from './state.js';
import { life } from './lifetime.js';
import { follow } from './changes.js';

function badgeHtml(channelId) {
  const label = unreadLabel(state.unreadCounts[channelId]);
  return label ? `<span class="unread-badge">${label}</span>` : '';
}

function rowClasses(base, channel) {
  let cls = base;
  if (state.currentChannel && state.currentChannel.id === channel.id) cls += ' active';
  if ((state.unreadCounts[channel.id] || 0) > 0) cls += ' has-unread';
  return cls;
}

function huddleIndicatorHtml(channelId) {
  const huddle = state.activeHuddles[channelId];
  if (!huddle) return '';
  const count = Array.isArray(huddle.participants) ? huddle.participants.length : Number(huddle.participant_count) || 0;
  return `<span class="huddle-indicator" data-join-channel-id="${escapeHtml(channelId)}" `
    + `title="Click to join active huddle (${count} participant(s))"><i class="bi bi-headphones"></i> ${count}</span>`;
}

function channelRowHtml(channel) {
  const icon = channel.is_private ? 'bi-lock-fill' : 'bi-hash';
  return `<div class="${rowClasses('channel-item', channel)}" data-channel-id="${escapeHtml(channel.id)}">`
    + `<i class="bi ${icon}"></i><span class="channel-name">${escapeHtml(channel.name)}</span>`
    + `${huddleIndicatorHtml(channel.id)}${badgeHtml(channel.id)}</div>`;
}

function dmRowHtml(channel) {
  const name = channelDisplayName(channel);
  const peerId = dmPeers()[channel.id];
  const peer = peerId !== undefined ? findUser(peerId) : null;
  const avatar = avatarHtml(name, {
    cls: 'avatar-sm',
    presenceUserId: peerId !== undefined ? peerId : null,
    presence: peer && peer.status === 'online' ? 'online' : 'offline',
  });
  return `<div class="${rowClasses('channel-item dm-item', channel)}" data-channel-id="${escapeHtml(channel.id)}">`
    + `${avatar}<span class="dm-name">${escapeHtml(name)}</span>${badgeHtml(channel.id)}</div>`;
}

export function renderSidebar() {
  const channelsList = $('channels-list');
  const dmList = $('dm-list');
  if (channelsList) {
    channelsList.innerHTML = state.channels.filter((c) => c.kind !== 'dm').map(channelRowHtml).join('');
  }
  if (dmList) {
    const dms = state.channels.filter((c) => c.kind === 'dm');
    dmList.innerHTML = dms.length
      ? dms.map(dmRowHtml).join('')
      : '<div class="sidebar-empty">No direct messages yet. Click <i class="bi bi-plus-lg"></i> to start one.</div>';
  }
  applyFilter();
}

function listedRow(channelId) {
  const id = CSS.escape(String(channelId));
  return document.querySelector(`#channels-list [data-channel-id="${id}"], #dm-list [data-channel-id="${id}"]`);
}

// One channel's row again (badge, active mark, huddle indicator), keeping
// what the filter decided; the whole lists when the row is not there yet.
export function renderChannelRow(channelId) {
  const channel = state.channels.find((c) => c.id === channelId);
  const row = listedRow(channelId);
  if (!channel || !row) {
    if (channel) renderSidebar();
    return;
  }
  const holder = document.createElement('div');
  holder.innerHTML = channel.kind === 'dm' ? dmRowHtml(channel) : channelRowHtml(channel);
  const fresh = holder.firstElementChild;
  fresh.style.display = row.style.display;
  row.replaceWith(fresh);
}

// The presence dots of one user, wherever an avatar shows them; the rows
// of direct messages with that user are drawn again (their dot as at load).
export function renderPresenceDots(userId) {
  const status = state.presence[userId] ? state.presence[userId].status : null;
  if (!status) return;
  document.querySelectorAll(`[data-presence-user-id="${CSS.escape(String(userId))}"]`).forEach((el) => {
    for (const cls of [...el.classList]) {
      if (cls.startsWith('presence-') || cls === 'online' || cls === 'offline') el.classList.remove(cls);
    }
    el.classList.add('presence-dot', `presence-${status}`);
  });
  for (const channel of state.channels) {
    if (channel.kind === 'dm' && dmPeers()[channel.id] === userId) renderChannelRow(channel.id);
  }
}

// The sidebar follows the channel list, unread counts and presence.
export function initSidebarView() {
  life.own(follow('channels', () => renderSidebar()));
  life.own(follow('unread', (channelId) => renderChannelRow(channelId)));
  life.own(follow('presence', (userId) => renderPresenceDots(userId)));
}

// ----- Filter and sections --------------------------------------------------------

function applyFilter() {
  const input = $('channel-search');
  const query = input ? input.value.trim().toLowerCase() : '';
  for (const listId of ['channels-list', 'dm-list']) {
    $(listId)?.querySelectorAll('[data-channel-id]').forEach((row) => {
      const name = (row.querySelector('.channel-name, .dm-name')?.textContent || '').toLowerCase();
      row.style.display = !query || name.includes(query) ? '' : 'none';
    });
  }
}

export function filterChannels() {
  applyFilter();
}

export function toggleSection(listId) {
  const list = $(listId);
  if (!list) return;
  const collapsed = list.style.display !== 'none';
  list.style.display = collapsed ? 'none' : '';
  $(`${listId}-caret`)?.classList.toggle('collapsed', collapsed);
  document.querySelector(`[aria-controls="${listId}"]`)?.setAttribute('aria-expanded', String(!collapsed));
}

// ----- Delegated clicks (registered once) -----------------------------------------

export function initSidebarListeners({ onSelectChannel, onJoinHuddle }) {
  life.listen($('channels-list'), 'click', (event) => {
    const join = event.target.closest('[data-join-channel-id]');
    if (join) {
      event.stopPropagation();
      onJoinHuddle(Number(join.dataset.joinChannelId));
      return;
    }
    const row = event.target.closest('[data-channel-id]');
    if (row) onSelectChannel(Number(row.dataset.channelId));
  });
  life.listen($('dm-list'), 'click', (event) => {
    const row = event.target.closest('[data-channel-id]');
    if (row) onSelectChannel(Number(row.dataset.channelId));
  });
}

export function renderSidebarUser(user) {
  const box = $('sidebar-user');
  if (!box) return;
  box.innerHTML = `${avatarHtml(user.name)}<div><div class="sidebar-user-name">${escapeHtml(user.name)}</div>`
    + '<div class="sidebar-user-status">Online</div></div>';
}
