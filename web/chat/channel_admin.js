// Channels beyond the sidebar: creating, browsing and joining, the members
// dialog, the details panel with removing, adding people and leaving.

import { $, avatarHtml, escapeHtml, hide, show } from './dom.js';
import { loadChannels, refreshMemberCount, selectChannel } from './channels.js';
import { closeOverlayById, openOverlay } from './overlay.js';
import {
  browsableChannels, detailsRights, detailsSummary, isDirectMessage, slugChannelName,
} from './panel_rules.js';
import { claimDirectoryUser, loadCandidates } from './directory.js';
import { rpc } from './rpc.js';
import { renderSidebar } from './sidebar.js';
import { dmPeers, feedStore, findUser, recordDmPeer, state } from './state.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';

const meId = () => (state.currentUser ? state.currentUser.id : null);

function channelById(id) {
  if (id === undefined || id === null) return state.currentChannel;
  if (typeof id === 'object') return id;
  return state.channels.find((c) => c.id === Number(id)) || null;
}

// Lists a channel once (an event may have listed it already).
export function listChannel(channel) {
  const index = state.channels.findIndex((c) => c.id === channel.id);
  if (index >= 0) state.channels[index] = { ...state.channels[index], ...channel };
  else state.channels.push(channel);
  recordDmPeer(channel);
  return state.channels.find((c) => c.id === channel.id);
}

// ----- Create -----------------------------------------------------------------------

export function showCreateChannelModal() {
  const overlay = openOverlay('create-ch-modal', {
    title: 'Create a channel',
    body: '<div class="form-group"><label class="form-label" for="create-ch-name">Name</label>'
      + '<input id="create-ch-name" class="form-input" type="text" placeholder="e.g. project-updates" autocomplete="off"></div>'
      + '<div class="form-group"><label class="form-label" for="create-ch-desc">Description <span class="form-hint">(optional)</span></label>'
      + '<input id="create-ch-desc" class="form-input" type="text" placeholder="What is this channel about?" autocomplete="off"></div>'
      + '<label class="form-check"><input id="create-ch-private" type="checkbox"> Make private</label>',
    footer: '<button type="button" class="btn" data-overlay-close>Cancel</button>'
      + '<button type="button" class="btn btn-primary" data-action="create">Create</button>',
  });
  overlay.querySelector('[data-action="create"]').addEventListener('click', () => createChannel());
  overlay.querySelector('#create-ch-name').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      createChannel();
    }
  });
  $('create-ch-name')?.focus();
}

export async function createChannel() {
  const nameInput = $('create-ch-name');
  const name = slugChannelName(nameInput ? nameInput.value : '');
  if (!name || !state.currentWorkspace) return;
  const description = ($('create-ch-desc')?.value || '').trim();
  const isPrivate = !!$('create-ch-private')?.checked;
  try {
    const created = await rpc('channel.create', {
      workspace_id: state.currentWorkspace.id,
      name,
      description,
      kind: 'channel',
      is_private: isPrivate,
      created_by: meId(),
    });
    const channel = listChannel(created);
    renderSidebar();
    closeOverlayById('create-ch-modal');
    await selectChannel(channel.id);
    showToast(`Channel #${channel.name}`);
  } catch (err) {
    showToast(`Error: ${err.message}`, 'error');
  }
}

// ----- Browse -------------------------------------------------------------------------

export async function browseChannels() {
  if ($('browse-modal')) {
    closeOverlayById('browse-modal');
    return;
  }
  const overlay = openOverlay('browse-modal', {
    title: 'Browse Channels',
    body: '<div class="list-empty">Loading...</div>',
    footer: '<button type="button" class="btn" data-overlay-close>Close</button>',
  });
  const body = overlay.querySelector('.modal-body');
  let channels;
  try {
    const answer = await rpc('channel.list', { workspace_id: state.currentWorkspace ? state.currentWorkspace.id : undefined });
    channels = browsableChannels(Array.isArray(answer) ? answer : []);
  } catch (err) {
    console.warn('browse: channel.list failed:', err);
    body.innerHTML = '<div class="list-empty">Failed to load channels.</div>';
    return;
  }
  if (channels.length === 0) {
    body.innerHTML = '<div class="list-empty">No public channels found.</div>';
    return;
  }
  body.innerHTML = channels.map((c) => {
    const joined = state.channels.some((mine) => mine.id === c.id);
    return `<div class="list-row browse-row" data-channel-id="${escapeHtml(c.id)}"><div class="list-row-main">`
      + `<div class="list-row-title"># ${escapeHtml(c.name)}</div>`
      + `<div class="list-row-sub">${escapeHtml(c.description || '')}</div></div>`
      + (joined
        ? '<button type="button" class="btn btn-sm" disabled>Joined</button>'
        : '<button type="button" class="btn btn-sm btn-primary" data-action="join">Join</button>')
      + '</div>';
  }).join('');
  body.addEventListener('click', (event) => {
    const btn = event.target.closest('[data-action="join"]');
    if (!btn) return;
    const row = btn.closest('[data-channel-id]');
    const channel = channels.find((c) => c.id === Number(row.dataset.channelId));
    if (channel) joinChannel(channel, btn);
  });
}

async function joinChannel(channel, btn) {
  btn.disabled = true;
  try {
    await rpc('channel.member.add', { channel_id: channel.id, user_id: meId() });
    btn.textContent = 'Joined';
    btn.classList.remove('btn-primary');
    await loadChannels();
    showToast(`Joined #${channel.name}`);
  } catch (err) {
    console.warn('join failed:', err);
    btn.disabled = false;
    showToast('Failed to join', 'error');
  }
}

// ----- Members dialog ----------------------------------------------------------------------

export async function showMembersPanel(channelId) {
  const channel = channelById(channelId);
  if (!channel) return;
  let members;
  try {
    members = await rpc('channel.member.list', { channel_id: channel.id });
  } catch (err) {
    console.warn('channel.member.list failed:', err);
    return;
  }
  const list = Array.isArray(members) ? members : [];
  if (state.currentChannel && state.currentChannel.id === channel.id) {
    const count = $('member-count');
    if (count) count.textContent = String(list.length);
  }
  const rows = list.map((m) => {
    const name = findUser(m.user_id)?.name || 'Unknown';
    return `<div class="member-row" data-user-id="${escapeHtml(m.user_id)}">${avatarHtml(name, { cls: 'avatar-sm' })}`
      + `<span class="member-name">${escapeHtml(name)}</span></div>`;
  }).join('');
  openOverlay('members-modal', {
    title: `Members of #${channel.name}`,
    body: rows || '<div class="list-empty">No members yet</div>',
    footer: '<button type="button" class="btn" data-overlay-close>Close</button>',
  });
}

// ----- Details panel ---------------------------------------------------------------------

function peerName(channel, memberIds) {
  const peerId = dmPeers()[channel.id] ?? memberIds.find((id) => id !== meId());
  return findUser(peerId)?.name || channel.name;
}

export async function showChannelDetailsPanel(channelId) {
  const channel = channelById(channelId);
  if (!channel) return;
  let members = [];
  try {
    const answer = await rpc('channel.member.list', { channel_id: channel.id });
    if (Array.isArray(answer)) members = answer;
  } catch (err) {
    console.warn('details: channel.member.list failed:', err);
  }
  const memberIds = members.map((m) => m.user_id);
  const dm = isDirectMessage(channel);
  const rights = detailsRights(channel, memberIds, meId());
  const displayName = dm ? peerName(channel, memberIds) : channel.name;
  const icon = dm ? 'bi-chat-dots' : (channel.is_private ? 'bi-lock-fill' : 'bi-hash');

  let body = `<div class="details-head"><span class="details-icon"><i class="bi ${icon}"></i></span><div>`
    + `<div class="details-name">${escapeHtml(displayName)}</div>`
    + `<div class="details-summary">${escapeHtml(detailsSummary(channel, members.length))}</div></div></div>`;
  if (!dm) {
    body += channel.description
      ? `<div class="details-desc">${escapeHtml(channel.description)}</div>`
      : '<div class="details-desc empty"><em>No description</em></div>';
  }
  body += '<div class="details-section-title">Members</div>';
  body += members.length
    ? members.map((m) => {
      const user = findUser(m.user_id);
      const name = user ? user.name : `User ${m.user_id}`;
      const role = m.role || 'member';
      const remove = rights.canRemoveOthers && m.user_id !== meId()
        ? `<button type="button" class="member-remove" data-action="remove" title="Remove">Remove</button>` : '';
      return `<div class="member-row" data-user-id="${escapeHtml(m.user_id)}">${avatarHtml(name, { cls: 'avatar-sm' })}`
        + `<span class="member-name">${escapeHtml(name)}</span>`
        + `<span class="role-badge ${escapeHtml(role)}">${escapeHtml(role)}</span>${remove}</div>`;
    }).join('')
    : '<div class="list-empty">No members recorded.</div>';

  let footer = '';
  if (rights.canAddAndLeave) {
    footer += '<button type="button" class="btn" data-action="add-people"><i class="bi bi-person-plus"></i> Add people</button>'
      + '<button type="button" class="btn btn-danger" data-action="leave">Leave</button>';
  }
  footer += '<button type="button" class="btn" data-overlay-close>Close</button>';

  const overlay = openOverlay('channel-details-overlay', { title: dm ? displayName : `#${channel.name}`, body, footer });
  overlay.addEventListener('click', (event) => {
    const btn = event.target.closest('[data-action]');
    if (!btn) return;
    if (btn.dataset.action === 'remove') {
      removeMember(channel, Number(btn.closest('[data-user-id]').dataset.userId));
    } else if (btn.dataset.action === 'add-people') {
      showAddPeopleModal(channel, members);
    } else if (btn.dataset.action === 'leave') {
      leaveChannel(channel);
    }
  });
}

async function removeMember(channel, userId) {
  const user = findUser(userId);
  if (!window.confirm(`Remove ${user ? user.name : 'this user'} from #${channel.name}?`)) return;
  try {
    await rpc('channel.member.remove', { channel_id: channel.id, user_id: userId, caller_id: meId() });
    showToast('Removed');
    if (state.currentChannel && state.currentChannel.id === channel.id) refreshMemberCount(channel.id);
    await showChannelDetailsPanel(channel.id);
  } catch (err) {
    showToast(`Failed to remove: ${err.message}`, 'error');
  }
}

// ----- Add people -----------------------------------------------------------------------

export async function showAddPeopleModal(channelOrId, members) {
  const channel = channelById(channelOrId);
  if (!channel) return;
  let memberList = members;
  if (!Array.isArray(memberList)) {
    try {
      memberList = await rpc('channel.member.list', { channel_id: channel.id });
    } catch {
      memberList = [];
    }
  }
  const memberIds = new Set((memberList || []).map((m) => m.user_id));
  const everyone = await loadCandidates({ silent: true });
  const candidates = everyone.filter((u) => u.id !== meId() && !(u.local !== false && memberIds.has(u.id)));
  const body = candidates.length
    ? '<input class="form-input people-search" type="text" placeholder="Search people..." autocomplete="off">'
      + `<div class="people-list">${candidates.map((u, index) => `<div class="list-row people-row" data-candidate-index="${index}">`
        + `${avatarHtml(u.name, { cls: 'avatar-sm' })}<div class="list-row-main"><div class="list-row-title">${escapeHtml(u.name)}</div></div>`
        + '<button type="button" class="btn btn-sm btn-primary" data-action="add">Add</button></div>').join('')}</div>`
    : '<div class="list-empty">Everyone in this workspace is already in this channel.</div>';
  const overlay = openOverlay('add-people-modal', {
    title: `Add people to #${channel.name}`,
    body,
    footer: '<button type="button" class="btn" data-overlay-close>Close</button>',
  });
  const search = overlay.querySelector('.people-search');
  search?.addEventListener('input', () => {
    const q = search.value.trim().toLowerCase();
    overlay.querySelectorAll('.people-row').forEach((row) => {
      const name = (candidates[Number(row.dataset.candidateIndex)].name || '').toLowerCase();
      row.style.display = name.includes(q) ? '' : 'none';
    });
  });
  search?.focus();
  overlay.addEventListener('click', async (event) => {
    const btn = event.target.closest('[data-action="add"]');
    if (!btn || btn.disabled) return;
    const candidate = candidates[Number(btn.closest('[data-candidate-index]').dataset.candidateIndex)];
    btn.disabled = true;
    btn.textContent = 'Adding...';
    try {
      const userId = await claimDirectoryUser(candidate);
      await rpc('channel.member.add', { channel_id: channel.id, user_id: userId, role: 'member', caller_id: meId() });
      btn.textContent = 'Added';
      btn.classList.add('added');
      btn.classList.remove('btn-primary');
      showToast(`Added to #${channel.name}`);
      if (state.currentChannel && state.currentChannel.id === channel.id) refreshMemberCount(channel.id);
    } catch (err) {
      btn.disabled = false;
      btn.textContent = 'Add';
      showToast(`Failed: ${err.message}`, 'error');
    }
  });
}

// ----- Leave -------------------------------------------------------------------------------

// Channels this page is leaving: the removal event that follows is no news.
const leaving = new Set();
export const isOwnLeave = (channelId) => leaving.has(channelId);
life.onEnd(() => leaving.clear());

export async function leaveChannel(channelOrId) {
  const channel = channelById(channelOrId);
  if (!channel || !state.currentUser) return;
  if (!window.confirm(`Leave #${channel.name}?`)) return;
  const wasCurrent = !!state.currentChannel && state.currentChannel.id === channel.id;
  leaving.add(channel.id);
  try {
    await rpc('channel.member.remove', { channel_id: channel.id, user_id: meId(), caller_id: meId() });
  } catch (err) {
    leaving.delete(channel.id);
    showToast(`Failed to leave: ${err.message}`, 'error');
    return;
  }
  life.later(() => leaving.delete(channel.id), 10000);
  closeOverlayById('channel-details-overlay');
  state.channels = state.channels.filter((c) => c.id !== channel.id);
  delete state.dmPeers[channel.id];
  delete state.unreadCounts[channel.id];
  // The removal event may have cleared the view already.
  const stillShown = !state.currentChannel || state.currentChannel.id === channel.id;
  if (wasCurrent && stillShown) {
    if (state.channels.length > 0) {
      state.currentChannel = null;
      await selectChannel(state.channels[0].id);
    } else {
      state.currentChannel = null;
      feedStore.reset([], { quiet: true });
      hide($('channel-view'));
      show($('welcome-screen'));
    }
  }
  renderSidebar();
  showToast(`Left #${channel.name}`);
}
