// Direct messages: the "New Direct Message" dialog with its "To" list and
// keys, picking a user (claiming a directory user first), and starting a DM:
// the listed one, else the existing one found by the backend, else a new one.

import { $, avatarHtml, escapeHtml } from './dom.js';
import { selectChannel } from './channels.js';
import { listChannel } from './channel_admin.js';
import { claimDirectoryUser, loadCandidates } from './directory.js';
import { closeOverlayById, openOverlay } from './overlay.js';
import { clampIndex, matchCandidates } from './panel_rules.js';
import { rpc } from './rpc.js';
import { renderSidebar } from './sidebar.js';
import { dmPeers, state } from './state.js';
import { life } from './lifetime.js';

const MODAL_ID = 'new-dm-modal';

// The open dialog's candidates, the entries shown and the active one.
let candidates = [];
let shown = [];
let active = 0;
life.onEnd(() => {
  candidates = [];
  shown = [];
  active = 0;
});

export async function showNewDmModal() {
  const overlay = openOverlay(MODAL_ID, {
    title: 'New Direct Message',
    body: '<div class="form-group"><label class="form-label" for="dm-to-input">To</label>'
      + '<input id="dm-to-input" class="form-input" type="text" placeholder="Search users..." autocomplete="off">'
      + '<div id="dm-suggestions" class="dm-suggestions" style="display:none"></div></div>',
    footer: '<button type="button" class="btn" data-overlay-close>Cancel</button>',
  });
  candidates = [];
  shown = [];
  active = 0;
  const input = overlay.querySelector('#dm-to-input');
  input.addEventListener('input', () => filterDmUsers(input.value));
  input.addEventListener('keydown', dmSearchKey);
  const list = overlay.querySelector('#dm-suggestions');
  list.addEventListener('mouseover', (event) => {
    const entry = event.target.closest('[data-dm-index]');
    if (entry) setDmAcActive(Number(entry.dataset.dmPos));
  });
  list.addEventListener('mousedown', (event) => {
    const entry = event.target.closest('[data-dm-index]');
    if (!entry) return;
    event.preventDefault();
    pickCandidate(candidates[Number(entry.dataset.dmIndex)]);
  });
  input.focus();
  const me = state.currentUser ? state.currentUser.id : null;
  const all = await loadCandidates();
  if (!$(MODAL_ID)) return;
  candidates = all.filter((u) => !(u.local !== false && u.id === me));
  filterDmUsers(input.value);
}

export function filterDmUsers(query) {
  const list = $('dm-suggestions');
  if (!list) return;
  const text = typeof query === 'string' ? query : ($('dm-to-input')?.value || '');
  shown = matchCandidates(candidates, text);
  active = 0;
  if (shown.length === 0) {
    list.innerHTML = '';
    list.style.display = 'none';
    return;
  }
  list.innerHTML = shown.map(({ user, index }, pos) => `<div class="dm-suggestion${pos === 0 ? ' active' : ''}" `
    + `data-dm-index="${index}" data-dm-pos="${pos}">${avatarHtml(user.name, { cls: 'avatar-sm' })}`
    + `<span>${escapeHtml(user.name)}</span></div>`).join('');
  list.style.display = '';
}

export function setDmAcActive(pos) {
  active = clampIndex(pos, shown.length);
  $('dm-suggestions')?.querySelectorAll('.dm-suggestion').forEach((el, i) => {
    el.classList.toggle('active', i === active);
    if (i === active) el.scrollIntoView({ block: 'nearest' });
  });
}

export function dmSearchKey(event) {
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeOverlayById(MODAL_ID);
    return;
  }
  const list = $('dm-suggestions');
  if (!list || list.style.display === 'none' || shown.length === 0) return;
  if (event.key === 'ArrowDown') {
    event.preventDefault();
    setDmAcActive(active + 1);
  } else if (event.key === 'ArrowUp') {
    event.preventDefault();
    setDmAcActive(active - 1);
  } else if (event.key === 'Enter') {
    event.preventDefault();
    const entry = shown[active];
    if (entry) pickCandidate(entry.user);
  }
}

// `pickDmUser` by user id, for callers outside the dialog.
export function pickDmUser(userId) {
  const candidate = candidates.find((u) => u.id === Number(userId))
    || state.users.find((u) => u.id === Number(userId));
  if (candidate) return pickCandidate(candidate);
  return Promise.resolve();
}

async function pickCandidate(candidate) {
  if (!candidate) return;
  closeOverlayById(MODAL_ID);
  let userId;
  try {
    userId = await claimDirectoryUser(candidate);
  } catch (err) {
    window.alert(`Could not start DM: ${err.message}`);
    return;
  }
  await startDm(userId);
}

function recordAndSelect(channel, peerId) {
  const listed = listChannel(channel);
  dmPeers()[listed.id] = peerId;
  renderSidebar();
  return selectChannel(listed.id);
}

export async function startDm(userId) {
  const peerId = Number(userId);
  const peer = state.users.find((u) => u.id === peerId);
  const me = state.currentUser;
  if (!peer || !me || !state.currentWorkspace) return;
  try {
    const listed = state.channels.find((c) => c.kind === 'dm' && dmPeers()[c.id] === peerId);
    if (listed) {
      await selectChannel(listed.id);
      return;
    }
    const found = await rpc('channel.find_dm', {
      user_a: me.id, user_b: peerId, workspace_id: state.currentWorkspace.id,
    });
    if (found && found.id !== undefined && found.id !== null) {
      await recordAndSelect(found, peerId);
      return;
    }
    const channel = await rpc('channel.create', {
      workspace_id: state.currentWorkspace.id,
      name: peer.name,
      kind: 'dm',
      is_private: true,
      created_by: me.id,
    });
    await rpc('channel.member.add', { channel_id: channel.id, user_id: me.id, role: 'member' });
    await rpc('channel.member.add', { channel_id: channel.id, user_id: peerId, role: 'member' });
    await recordAndSelect({ ...channel, members: [me.id, peerId] }, peerId);
  } catch (err) {
    console.error('starting the direct message failed:', err);
  }
}
