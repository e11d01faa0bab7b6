// The page's one WebSocket to the per-user event route: connecting with
// resume, reconnecting with back-off, catching up through RPC, the frame
// dispatcher and the own typing signals.

import { BASE_PATH, PAGE_SIZE } from './config.js';
import {
  CLOCK_JUMP_MS, FIRST_RECONNECT_DELAY_MS, classifySeq, closeStopsReconnecting,
  reconnectDelays, socketUrl,
} from './realtime_rules.js';
import { advanceReadCursor, mergeMainMessages, upsertMainMessage, upsertThreadReply } from './feed.js';
import { hooks } from './hooks.js';
import { coalesce } from './single_flight.js';
import { rpc } from './rpc.js';
import { announce } from './changes.js';
import { feedStore, patchMessage, recordDmPeer, removeMessage, state, isViewedChannel } from './state.js';
import { remoteTypingStart, remoteTypingStop } from './typing.js';
import { catchUpThread, countReply } from './threads.js';
import { showToast } from './toast.js';
import { countLiveUnread, refreshMemberCount, updateUnreadCounts } from './channels.js';
import { life } from './lifetime.js';

const READ_POLL_DELAY_MS = 250;
const pollAfterReads = coalesce(() => hooks.pollNotifications()
  .catch((err) => console.warn('mention poll failed:', err)), READ_POLL_DELAY_MS);

// The cancel function of the pending reconnect, or null.
let reconnectTimer = null;
// When the page's first socket opened: a feed fetched before then may miss
// what was posted until the socket was listening.
let firstOpenAt = null;
let lastFeedFetchAt = null;
// Set when the server closed with a code that forbids reconnecting.
let stoppedByServer = false;

function resetRealtime() {
  reconnectTimer = null;
  stoppedByServer = false;
  savedResume = null;
  catchUpPoint = null;
  firstOpenAt = null;
  lastFeedFetchAt = null;
  pollAfterReads.cancel();
  scheduleGapCatchUp.cancel();
}

const isOpen = (ws) => ws && ws.readyState === WebSocket.OPEN;

// HOOK(grace): the resume point outlives a reload of this tab, so the
// server's session, held for a while after the old page's socket closed,
// replays what the reload missed (also what happened between the new
// page's first RPC answers and its socket opening).
const RESUME_KEY = 'olve-cordyl-resume-';
function takeSavedResume(userId) {
  try {
    const key = RESUME_KEY + userId;
    const n = Number(sessionStorage.getItem(key));
    sessionStorage.removeItem(key);
    return Number.isSafeInteger(n) && n > 0 ? n : 0;
  } catch {
    return 0;
  }
}
// The point the page's first socket resumes from (taken once per page).
let savedResume = null;
function reloadResume() {
  if (savedResume === null) savedResume = takeSavedResume(state.currentUser.id);
  return savedResume;
}
function saveResume() {
  try {
    if (state.currentUser && state.lastSeq > 0) sessionStorage.setItem(RESUME_KEY + state.currentUser.id, String(state.lastSeq));
  } catch {
    // storage refused: the next page catches up through RPC
  }
}

function send(frame) {
  if (isOpen(state.ws)) state.ws.send(JSON.stringify(frame));
}

export function connectWebSocket() {
  const old = state.ws;
  if (old && (old.readyState === WebSocket.OPEN || old.readyState === WebSocket.CONNECTING)) return;
  if (!state.currentUser) return;
  if (old) {
    try {
      old.close();
    } catch {
      // already gone
    }
    state.ws = null;
  }
  const url = socketUrl({
    secure: window.location.protocol === 'https:',
    host: window.location.host,
    basePath: BASE_PATH,
    userId: state.currentUser.id,
    resumeFrom: state.wsHasConnectedBefore ? state.lastSeq : reloadResume(),
  });
  const ws = new WebSocket(url);
  state.ws = ws;
  // Numbers are compared per socket (realtime_rules.js, classifySeq).
  state.wsSeq = 0;
  ws.onopen = () => {
    if (state.ws !== ws) return;
    const reopened = !!state.wsHasConnectedBefore;
    state.wsHasConnectedBefore = true;
    state.wsBackoffMs = FIRST_RECONNECT_DELAY_MS;
    hooks.outboxOnline(); // HOOK(outbox): what waited for the connection goes out
    // What this socket brings from now on may be newer than what a
    // catch-up must fetch: each starts from the feed as it is now.
    if (reopened) {
      markCatchUpPoint();
      onWsReconnected();
    } else {
      firstOpenAt = Date.now();
      // HOOK(grace): the replay after a reload may repeat events the page's
      // first RPC answers already hold; the unread counts are fetched anew.
      if (savedResume > 0) {
        markCatchUpPoint();
        onWsReconnected();
      } else if (lastFeedFetchAt !== null && lastFeedFetchAt <= firstOpenAt) {
        // What was posted before the socket listened came as no event: the
        // viewed channel catches up and the other channels' counts are asked for.
        markCatchUpPoint();
        catchUpFeed();
        updateUnreadCounts();
      }
    }
  };
  ws.onmessage = (event) => {
    if (state.ws !== ws) return;
    handleWsEvent(event.data);
  };
  ws.onclose = (event) => {
    if (state.ws !== ws) return;
    state.ws = null;
    if (closeStopsReconnecting(event.code)) {
      stoppedByServer = true;
      console.warn('WebSocket closed by the server:', event.code, event.reason);
      showToast(`Connection closed: ${event.reason || `code ${event.code}`}`, 'error');
      return;
    }
    scheduleReconnect();
  };
}

function scheduleReconnect() {
  if (reconnectTimer !== null) return;
  const { wait, next } = reconnectDelays(state.wsBackoffMs);
  state.wsBackoffMs = next;
  reconnectTimer = life.later(() => {
    reconnectTimer = null;
    connectWebSocket();
  }, wait);
}

// A socket that is not open is reopened at once, with the delay reset: the
// page became visible, the network came back, or the machine woke up.
export function reconnectNow() {
  if (!state.currentUser || stoppedByServer) return;
  const ws = state.ws;
  if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) return;
  if (reconnectTimer !== null) {
    reconnectTimer();
    reconnectTimer = null;
  }
  state.wsBackoffMs = FIRST_RECONNECT_DELAY_MS;
  connectWebSocket();
}

const WAKE_CHECK_MS = 5000;
export function initWakeDetection() {
  life.listen(document, 'visibilitychange', () => {
    if (document.visibilityState === 'visible') reconnectNow();
  });
  life.listen(window, 'online', reconnectNow);
  life.listen(window, 'pagehide', saveResume);
  life.listen(window, 'pageshow', (event) => {
    if (event.persisted) reconnectNow();
  });
  let lastTick = Date.now();
  life.every(() => {
    const now = Date.now();
    if (now - lastTick > WAKE_CHECK_MS + CLOCK_JUMP_MS) reconnectNow();
    lastTick = now;
  }, WAKE_CHECK_MS);
}

export function closeWebSocket() {
  if (reconnectTimer !== null) {
    reconnectTimer();
    reconnectTimer = null;
  }
  const ws = state.ws;
  state.ws = null;
  if (ws) {
    try {
      ws.close();
    } catch {
      // already gone
    }
  }
}

// The end of the client's lifetime closes the socket before the state goes.
life.onEnd(() => {
  closeWebSocket();
  resetRealtime();
});

// A feed fetched at `fetchedAt` has been drawn; `newestFetchedId` is the
// newest message of the fetched list (the live ones merged in may be newer).
export function feedLoaded(fetchedAt, newestFetchedId = null) {
  lastFeedFetchAt = fetchedAt;
  if (firstOpenAt !== null && fetchedAt < firstOpenAt) {
    markCatchUpPoint(newestFetchedId);
    catchUpFeed();
  }
}

// ----- Catch-up ---------------------------------------------------------------------------

// The mention poll refreshes the unread counts too: one call of each.
export async function onWsReconnected() {
  try {
    await hooks.pollNotifications();
  } catch (err) {
    console.warn('catch-up: mention poll failed:', err);
  }
  await catchUpFeed();
  // The open thread's replies have no catch-up point of their own: the
  // thread is fetched again, as one call.
  await catchUpThread();
}

// Pages fetched at most by one catch-up (the feed's newest end moves on).
const CATCH_UP_MAX_PAGES = 50;

// Where the next catch-up starts: { channelId, id } with the newest message
// the feed held when the socket opened or a gap was seen (id null: none),
// or null for the feed's newest. Frames that came after that point may be
// newer than what was missed, so starting from the newest then shown would
// skip what lies between.
let catchUpPoint = null;

function markCatchUpPoint(id = undefined) {
  const channel = state.currentChannel;
  if (!channel) return;
  const newest = id !== undefined ? id : state.messages.length ? state.messages[state.messages.length - 1].id : null;
  if (catchUpPoint && catchUpPoint.channelId === channel.id) {
    // The earlier of two points, so nothing between them is skipped.
    if (catchUpPoint.id === null || newest === null) catchUpPoint.id = null;
    else catchUpPoint.id = Math.min(catchUpPoint.id, newest);
    return;
  }
  catchUpPoint = { channelId: channel.id, id: newest };
}

// The point for `channel`, taken once; undefined when none was marked.
function takeCatchUpPoint(channel) {
  const point = catchUpPoint;
  catchUpPoint = null;
  return point && point.channelId === channel.id ? point.id : undefined;
}

// Messages of the viewed channel after the catch-up point, page by page.
// An empty feed asks for the newest page: what was posted to an empty
// channel while the socket was away would otherwise stay unseen.
async function catchUpFeed() {
  try {
    const channel = state.currentChannel;
    if (!channel) return;
    const point = takeCatchUpPoint(channel);
    let since = point !== undefined ? point : state.messages.length ? state.messages[state.messages.length - 1].id : null;
    for (let page = 0; page < CATCH_UP_MAX_PAGES; page += 1) {
      if (!isViewedChannel(channel)) return;
      const params = since !== null
        ? { channel_id: channel.id, since_id: since, limit: PAGE_SIZE }
        : { channel_id: channel.id, limit: PAGE_SIZE };
      const missed = await rpc('message.list', params);
      if (!isViewedChannel(channel) || !Array.isArray(missed)) return;
      const newest = mergeMainMessages(missed);
      if (newest) advanceReadCursor(channel.id, newest.id);
      // The newest page of an empty feed is all that can be missed in it.
      if (since === null || missed.length < PAGE_SIZE) return;
      since = Math.max(since, ...missed.map((m) => (typeof m.id === 'number' ? m.id : since)));
    }
  } catch (err) {
    console.warn('catch-up: message.list failed:', err);
  }
}

// Events the server skipped are fetched through RPC: one catch-up at a time,
// and one more if further gaps came while it ran.
const GAP_CATCH_UP_DELAY_MS = 200;
const scheduleGapCatchUp = coalesce(async () => {
  console.info('events were skipped; catching up');
  await onWsReconnected();
}, GAP_CATCH_UP_DELAY_MS);

// ----- Frames ---------------------------------------------------------------------------------

function onMessageCreated(frame) {
  const msg = frame.message;
  if (!msg) return;
  const me = state.currentUser ? state.currentUser.id : null;
  if (msg.thread_id) {
    if (state.threadParent && state.threadParent.id === msg.thread_id) upsertThreadReply(msg);
    // Counted once per reply, whether the sender's answer or this event came first.
    countReply(msg.thread_id, msg.id);
    return;
  }
  if (state.currentChannel && msg.channel_id === state.currentChannel.id) {
    if (upsertMainMessage(msg)) advanceReadCursor(msg.channel_id, msg.id);
    return;
  }
  if (msg.user_id === me) return;
  countLiveUnread(msg.channel_id);
}

function onPresence(frame) {
  if (frame.user_id === undefined || frame.user_id === null || !frame.status) return;
  state.presence[frame.user_id] = { status: frame.status, last_seen: frame.last_seen ?? null };
  const user = state.users.find((u) => u.id === frame.user_id);
  if (user) user.status = frame.status;
  announce('presence', frame.user_id);
}

function onChannelAdded(frame) {
  const channel = frame.channel;
  if (!channel || typeof channel.id !== 'number') return;
  if (state.channels.some((c) => c.id === channel.id)) return;
  state.channels.push(channel);
  recordDmPeer(channel);
  announce('channels');
  updateUnreadCounts();
}

function onChannelUpdated(frame) {
  const channel = frame.channel;
  if (!channel || typeof channel.id !== 'number') return;
  const index = state.channels.findIndex((c) => c.id === channel.id);
  if (index < 0) return;
  state.channels[index] = channel;
  recordDmPeer(channel);
  announce('channels');
  if (state.currentChannel && state.currentChannel.id === channel.id) {
    state.currentChannel = channel;
    announce('channel');
  }
}

function onChannelRemoved(frame) {
  const id = frame.channel_id;
  if (typeof id !== 'number') return;
  state.channels = state.channels.filter((c) => c.id !== id);
  delete state.dmPeers[id];
  delete state.unreadCounts[id];
  announce('channels');
  if (state.currentChannel && state.currentChannel.id === id) {
    state.currentChannel = null;
    feedStore.reset([], { quiet: true });
    announce('channel');
    if (!hooks.isOwnLeave(id)) showToast('You were removed from this channel', 'info');
  }
}

const HANDLERS = {
  ping() {
    send({ type: 'pong' });
  },
  'resume.failed'(frame) {
    console.info('resume failed:', frame.reason);
    state.lastSeq = 0;
    markCatchUpPoint();
    onWsReconnected();
  },
  'message.created': onMessageCreated,
  'message.updated'(frame) {
    const msg = frame.message;
    if (msg) patchMessage(msg.id, msg);
  },
  'message.deleted'(frame) {
    removeMessage(frame.message_id);
  },
  'message.reacted'(frame) {
    patchMessage(frame.message_id, { reactions: Array.isArray(frame.reactions) ? frame.reactions : [] });
  },
  'message.pin_updated'(frame) {
    patchMessage(frame.message_id, { pinned: !!frame.pinned });
    if (document.getElementById('pinned-modal') && state.currentChannel) hooks.refreshPinnedList();
  },
  'typing.start'(frame) {
    if (!isRemoteTyperHere(frame)) return;
    remoteTypingStart(frame.user_id, frame.user_name);
  },
  'typing.stop'(frame) {
    if (!isRemoteTyperHere(frame)) return;
    remoteTypingStop(frame.user_id);
  },
  'huddle.started_or_joined': onHuddleEvent,
  'huddle.participant_left': onHuddleEvent,
  'huddle.ended': onHuddleEvent,
  'presence.update': onPresence,
  'read.updated'(frame) {
    // Every read of this user, in this tab too, comes back as an event: a
    // busy channel's reads are answered by one poll, not one each.
    if (state.currentUser && frame.user_id === state.currentUser.id) pollAfterReads();
  },
  'mention.created'(frame) {
    const mention = frame.mention || frame;
    // Whether a notification is due is decided as the mention arrives: one
    // that came while the page was visible has been seen, even when the page
    // is hidden by the time the poll has answered.
    const arrivedHidden = document.visibilityState === 'hidden';
    Promise.resolve(hooks.pollNotifications())
      .catch((err) => console.warn('mention poll failed:', err))
      .then(() => {
        if (arrivedHidden) hooks.maybeShowMentionNotification(mention);
      });
  },
  'channel.added': onChannelAdded,
  'channel.updated': onChannelUpdated,
  'channel.removed': onChannelRemoved,
  'channel.member_left'(frame) {
    if (typeof frame.channel_id !== 'number' || typeof frame.user_id !== 'number') return;
    if (!state.currentChannel || state.currentChannel.id !== frame.channel_id) return;
    refreshMemberCount(frame.channel_id);
    if (document.getElementById('members-modal')) hooks.showMembersPanel();
  },
};

function isRemoteTyperHere(frame) {
  return state.currentChannel && frame.channel_id === state.currentChannel.id
    && (!state.currentUser || frame.user_id !== state.currentUser.id);
}

function onHuddleEvent(frame) {
  const channelId = frame.channel_id ?? (state.currentChannel ? state.currentChannel.id : null);
  if (channelId !== null) hooks.refreshChannelHuddleIndicator(channelId);
  hooks.handleHuddleEvent(frame);
}

export function handleWsEvent(text) {
  let frame;
  try {
    frame = JSON.parse(text);
  } catch {
    console.warn('WS bad JSON', text);
    return;
  }
  if (!frame || typeof frame !== 'object') {
    console.warn('WS bad JSON', text);
    return;
  }
  const { apply, lastSeq, wsSeq, gap } = classifySeq(frame, state);
  if (!apply) return;
  state.lastSeq = lastSeq;
  state.wsSeq = wsSeq;
  if (gap) {
    // Before this frame applies: it may be a message newer than those skipped.
    markCatchUpPoint();
    scheduleGapCatchUp();
  }
  const handler = Object.prototype.hasOwnProperty.call(HANDLERS, frame.type) ? HANDLERS[frame.type] : null;
  if (!handler) {
    console.info('WS unknown event type', frame.type);
    return;
  }
  try {
    handler(frame);
  } catch (err) {
    console.error(`WS ${frame.type} handling failed:`, err);
  }
}
