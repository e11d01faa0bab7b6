// Workspaces and channels: selection, loading, unread counts, and the
// loading of a channel's messages.

import { $, escapeHtml, hide, show } from './dom.js';
import { DESKTOP_QUERY, FEED_LOADING_DELAY_MS, PAGE_SIZE } from './config.js';
import { hooks } from './hooks.js';
import { rpc } from './rpc.js';
import { writeRoute } from './location.js';
import { renderChannelRow, renderSidebar } from './sidebar.js';
import { announce, follow } from './changes.js';
import { channelDisplayName, dmPeers, feedStore, findUser, recordDmPeer, state, isViewedChannel } from './state.js';
import { clearTypingLine } from './typing.js';
import { restoreDraft } from './composer.js';
import { parkFeed, showFeedLoading } from './feed.js';
import { life } from './lifetime.js';
import { closeOnOutside } from '../shared/outside_click.js';

// Bumped on every channel selection, so a slow load never overwrites a
// newer channel's feed.
let selectionToken = 0;
// Removes the workspace switcher's outside-click listener while it is open.
let stopSwitcherOutside = null;

// ----- Workspaces ---------------------------------------------------------------------

export async function selectWorkspace(workspace, { preferredChannelId = null } = {}) {
  state.currentWorkspace = workspace;
  const nameEl = $('ws-name');
  if (nameEl) nameEl.textContent = workspace.name || 'Workspace';
  await loadChannels({ preferredChannelId });
  await hooks.loadCanvases();
}

function closeSwitcher() {
  const menu = $('ws-dropdown');
  if (menu) menu.style.display = 'none';
  stopSwitcherOutside?.();
  stopSwitcherOutside = null;
}

export function toggleWorkspaceSwitcher() {
  const menu = $('ws-dropdown');
  const header = $('ws-header');
  if (!menu) return;
  if (menu.style.display !== 'none') {
    closeSwitcher();
    return;
  }
  const current = state.currentWorkspace ? state.currentWorkspace.id : null;
  menu.innerHTML = state.workspaces.map((w) => `<div class="ws-dropdown-item${w.id === current ? ' active' : ''}" data-workspace-id="${escapeHtml(w.id)}">`
    + `${w.id === current ? '<i class="bi bi-check2"></i> ' : ''}${escapeHtml(w.name)}</div>`).join('');
  if (header) {
    const rect = header.getBoundingClientRect();
    menu.style.position = 'fixed';
    menu.style.top = `${rect.bottom}px`;
    menu.style.left = `${rect.left}px`;
    menu.style.width = `${rect.width}px`;
  }
  menu.style.display = '';
  life.once('ws-dropdown', () => life.listen(menu, 'click', (event) => {
    const item = event.target.closest('[data-workspace-id]');
    if (item) pickWorkspace(Number(item.dataset.workspaceId));
  }));
  stopSwitcherOutside = closeOnOutside(life.listen, {
    isInside: (target) => menu.contains(target) || !!(header && header.contains(target)),
    close: closeSwitcher,
  });
}

export async function pickWorkspace(id) {
  const workspace = state.workspaces.find((w) => w.id === id);
  closeSwitcher();
  if (!workspace) return;
  writeRoute({ workspaceId: workspace.id });
  await selectWorkspace(workspace);
}

// ----- Channels -----------------------------------------------------------------------

export async function loadChannels({ preferredChannelId = null } = {}) {
  const workspace = state.currentWorkspace;
  if (!workspace) return;
  const params = { workspace_id: workspace.id };
  if (state.currentUser) params.member_of = state.currentUser.id;
  let channels = (await rpc('channel.list', params)) || [];
  if (state.currentWorkspace !== workspace) return;
  if (channels.length === 0) {
    const created = await rpc('channel.create', {
      workspace_id: workspace.id,
      name: 'general',
      description: 'General discussion',
      kind: 'channel',
      created_by: state.currentUser ? state.currentUser.id : undefined,
    });
    channels = created ? [created] : [];
  }
  state.channels = channels;
  for (const channel of channels) recordDmPeer(channel);
  renderSidebar();
  updateUnreadCounts();
  if (!state.currentChannel && channels.length > 0) {
    const preferred = channels.find((c) => c.id === preferredChannelId);
    await selectChannel((preferred || channels[0]).id);
  }
}

// Live messages counted while an unread-count answer was on its way: the
// answer may predate them, so it does not lower those channels' counts,
// and one more call settles them.
let liveCounts = 0;
const countedWhen = new Map(); // channel id -> liveCounts at its last live message
life.onEnd(() => countedWhen.clear());

// A message of another channel arrived over the socket.
export function countLiveUnread(channelId) {
  liveCounts += 1;
  countedWhen.set(channelId, liveCounts);
  state.unreadCounts[channelId] = (state.unreadCounts[channelId] || 0) + 1;
  announce('unread', channelId);
}

// Calls overlap (start-up, the mention poll, the first socket): only the
// newest one's answer is applied, so an older answer never undoes a newer one.
let unreadAsks = 0;

export async function updateUnreadCounts() {
  if (!state.currentUser || !state.currentWorkspace || state.channels.length === 0) return;
  const asked = liveCounts;
  const ask = ++unreadAsks;
  try {
    const counts = await rpc('read.unread_counts', {
      workspace_id: state.currentWorkspace.id,
      user_id: state.currentUser.id,
    });
    if (ask !== unreadAsks) return;
    const next = {};
    for (const [key, value] of Object.entries(counts || {})) {
      const n = Number(value);
      // The viewed channel is read as its messages arrive.
      if (n > 0 && !(state.currentChannel && state.currentChannel.id === Number(key))) next[Number(key)] = n;
    }
    let raced = false;
    for (const [id, when] of countedWhen) {
      if (when <= asked) continue;
      raced = true;
      next[id] = Math.max(next[id] || 0, state.unreadCounts[id] || 0);
    }
    if (raced) life.later(() => updateUnreadCounts(), 0);
    const previous = state.unreadCounts;
    state.unreadCounts = next;
    // Only the rows whose count changed are drawn again.
    for (const id of new Set([...Object.keys(previous), ...Object.keys(next)].map(Number))) {
      if ((previous[id] || 0) !== (next[id] || 0)) announce('unread', id);
    }
  } catch (err) {
    console.warn('unread counts refresh failed:', err);
  }
}

// Header, description and composer placeholder for the current channel.
export function renderChannelHeader() {
  const channel = state.currentChannel;
  if (!channel) return;
  const nameEl = $('ch-header-name');
  const descEl = $('ch-header-desc');
  const input = $('msg-input');
  if (channel.kind === 'dm') {
    const name = channelDisplayName(channel);
    if (nameEl) nameEl.textContent = name;
    if (input) input.placeholder = `Message ${name}`;
  } else {
    if (nameEl) nameEl.innerHTML = `<i class="bi ${channel.is_private ? 'bi-lock-fill' : 'bi-hash'}"></i> ${escapeHtml(channel.name)}`;
    if (input) input.placeholder = `Message #${channel.name}`;
  }
  if (descEl) descEl.textContent = channel.description || '';
}

// Above the narrow layouts' width a person can type into a channel as soon
// as it opens; on a phone the keyboard would cover the feed.

let desktopQuery = null;
function focusComposerOnDesktop() {
  if (!window.matchMedia) return;
  desktopQuery ||= window.matchMedia(DESKTOP_QUERY);
  const input = $('msg-input');
  // Focusing makes the browser bring its style up to date first.
  if (desktopQuery.matches && input && document.activeElement !== input) input.focus({ preventScroll: true });
}

// Without a viewed channel (it was removed) the welcome screen comes back.
function renderChannelView() {
  if (state.currentChannel) {
    renderChannelHeader();
    return;
  }
  show($('welcome-screen'));
  hide($('channel-view'));
  const box = $('messages-container');
  if (box) box.innerHTML = '';
}

export function initChannelView() {
  life.own(follow('channel', renderChannelView));
}

export async function selectChannel(id) {
  const channel = state.channels.find((c) => c.id === id);
  if (!channel) return;
  const token = ++selectionToken;
  const previous = state.currentChannel;
  if (previous && previous.id !== channel.id) parkFeed();
  state.currentChannel = channel;
  feedStore.reset([], { quiet: true });
  // The requests go out first; the header, draft and sidebar are drawn
  // while they are on their way.
  if (!prefetched || prefetched.channelId !== channel.id) prefetchMessages(channel.id);
  writeRoute({ workspaceId: state.currentWorkspace ? state.currentWorkspace.id : null, channelId: channel.id });
  clearTypingLine();
  hide($('welcome-screen'));
  show($('channel-view'));
  renderChannelHeader();
  restoreDraft(channel.id);
  focusComposerOnDesktop();
  if (previous) renderChannelRow(previous.id);
  renderChannelRow(channel.id);
  const slow = life.later(() => {
    if (token === selectionToken) showFeedLoading();
  }, FEED_LOADING_DELAY_MS);
  await loadMessages(channel);
  slow();
  if (token !== selectionToken) return;
  if (state.currentUser && state.unreadCounts[channel.id]) {
    delete state.unreadCounts[channel.id];
    announce('unread', channel.id);
  }
  // The calls that change nothing in the feed start once it is on screen,
  // so their requests and answers do not hold up that frame.
  life.afterFrame(() => {
    if (token !== selectionToken) return;
    hooks.refreshChannelHuddleIndicator(channel.id);
    refreshMemberCount(channel.id);
    const last = state.messages[state.messages.length - 1];
    if (state.currentUser && last) {
      rpc('read.mark', { channel_id: channel.id, user_id: state.currentUser.id, last_read_msg: last.id })
        .catch((err) => console.warn('read.mark failed; unread counts may lag:', err));
    }
  });
}

// Messages asked for before the channel was selected (start-up with a routed
// channel); used once, and only while fresh.
const PREFETCH_MAX_AGE_MS = 5000;
let prefetched = null;
life.onEnd(() => {
  selectionToken += 1;
  prefetched = null;
  stopSwitcherOutside = null;
});

function fetchFeed(channelId) {
  return Promise.all([
    rpc('message.list', { channel_id: channelId, limit: PAGE_SIZE }).catch((err) => {
      console.warn('message.list failed:', err);
      return [];
    }),
    rpc('thread.list', { channel_id: channelId }).catch((err) => {
      console.warn('thread.list failed:', err);
      return null;
    }),
  ]);
}

export function prefetchMessages(channelId) {
  prefetched = { channelId, at: Date.now(), answer: fetchFeed(channelId) };
}

function takePrefetched(channelId) {
  const p = prefetched;
  prefetched = null;
  if (p && p.channelId === channelId && Date.now() - p.at < PREFETCH_MAX_AGE_MS) return p;
  return null;
}

export async function loadMessages(channel) {
  const token = selectionToken;
  const fetch = takePrefetched(channel.id) || { at: Date.now(), answer: fetchFeed(channel.id) };
  const [messages, threads] = await fetch.answer;
  if (token !== selectionToken || !isViewedChannel(channel)) return;
  const list = Array.isArray(messages) ? messages.slice() : [];
  // Messages that arrived over the socket while the list was on its way.
  const known = new Set(list.map((m) => m.id));
  for (const m of state.messages) if (!known.has(m.id)) list.push(m);
  const counts = {};
  for (const summary of Array.isArray(threads) ? threads : []) {
    const parent = summary.message_id ?? summary.id;
    if (parent !== undefined && parent !== null) counts[parent] = Number(summary.reply_count) || 0;
  }
  state.threadCounts = counts;
  // The feed view draws the new list.
  feedStore.reset(list);
  const fetched = Array.isArray(messages) && messages.length ? messages[messages.length - 1].id : null;
  hooks.feedLoaded(fetch.at, typeof fetched === 'number' ? fetched : null);
}

export async function refreshMemberCount(channelId) {
  try {
    const members = await rpc('channel.member.list', { channel_id: channelId });
    if (Array.isArray(members) && state.currentChannel && state.currentChannel.id === channelId) {
      const el = $('member-count');
      if (el) el.textContent = String(members.length);
    }
  } catch (err) {
    console.warn('member count refresh failed:', err);
  }
}

export { dmPeers, findUser };
