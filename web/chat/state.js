// The one state object of the page (published as window.state). Every field
// is declared here; modules change values, never add fields. The messages
// of the viewed channel and of the open thread live in two stores
// (message_store.js); `messages` and `threadReplies` read their lists.

import { createMessageStore } from './message_store.js';

// The viewed channel's messages and the open thread's replies.
export const feedStore = createMessageStore();
export const threadStore = createMessageStore();

function initialState() {
  return {
    currentUser: null,
    currentWorkspace: null,
    currentChannel: null,
    workspaces: [],
    channels: [],
    users: [],
    threadParent: null,
    threadCounts: {},
    pendingAttachments: [],
    threadPendingAttachments: [],
    unreadCounts: {},
    // Unread mentions of the last poll (the notification dropdown's list);
    // null until the first poll, whose mentions are not news.
    unreadMentions: null,
    // Remote typers of the viewed channel: user id to name.
    typingUsers: {},
    // Cancel function of the own typing signal's idle timer, or null.
    typingTimeout: null,
    canvases: [],
    // Direct-message channel id to the other member's user id.
    dmPeers: {},
    ws: null,
    wsHasConnectedBefore: false,
    wsBackoffMs: 0,
    lastSeq: 0,
    wsSeq: 0,
    presence: {},
    activeHuddles: {},
  };
}

export const state = initialState();
Object.defineProperties(state, {
  messages: { get: () => feedStore.list, enumerable: false },
  threadReplies: { get: () => threadStore.list, enumerable: false },
});

// Back to the empty state, keeping the same object (other scripts hold it).
export function resetState() {
  for (const key of Object.keys(state)) delete state[key];
  Object.assign(state, initialState());
  feedStore.reset([], { quiet: true });
  threadStore.reset([], { quiet: true });
}

// A message of the feed, else of the open thread.
export function findMessage(id) {
  return feedStore.get(id) || threadStore.get(id);
}

// Changes a message wherever it is held; the views that draw it follow.
export function patchMessage(id, fields) {
  return feedStore.patch(id, fields) || threadStore.patch(id, fields);
}

export function removeMessage(id) {
  const inFeed = feedStore.remove(id);
  const inThread = threadStore.remove(id);
  return inFeed || inThread;
}

export function findUser(id) {
  return state.users.find((u) => u.id === id) || null;
}

export function userName(id) {
  const user = findUser(id);
  return user ? user.name : 'Unknown';
}

// Whether `channel` is the one viewed. By id: a "channel.updated" event
// replaces the viewed channel's object while work started for it goes on.
export function isViewedChannel(channel) {
  return !!channel && !!state.currentChannel && state.currentChannel.id === channel.id;
}

export function findChannel(id) {
  return state.channels.find((c) => c.id === id) || null;
}

export function dmPeers() {
  return state.dmPeers;
}

// The first member of a direct-message channel who is not the signed-in user.
export function recordDmPeer(channel) {
  if (!channel || (channel.kind !== 'dm' && channel.kind !== 'group_dm') || !Array.isArray(channel.members)) return;
  const me = state.currentUser ? state.currentUser.id : null;
  const peer = channel.members.find((m) => m !== me);
  if (peer !== undefined) dmPeers()[channel.id] = peer;
}

// A direct message's display name: the peer's name, else the channel name.
export function channelDisplayName(channel) {
  if (channel && channel.kind === 'dm') {
    const peer = findUser(dmPeers()[channel.id]);
    if (peer) return peer.name;
  }
  return channel ? channel.name : '';
}
