// The outbox's rules, without the page: how unsent messages are stored,
// which failures leave a message pending, in which order they go out, and
// how a message that may already have reached the backend is recognised so
// that it is never sent twice.

export const OUTBOX_PREFIX = 'olve-cordyl-outbox-';
// Messages looked at for an earlier attempt's copy (the first ones after
// the newest known at that attempt, or the newest ones).
export const LOOKUP_LIMIT = 100;
// Entries kept per user and channel; beyond it the composer refuses to queue
// (storage is small and shared with drafts).
export const MAX_ENTRIES_PER_CHANNEL = 200;
// Longest text kept in the outbox (a bigger one is sent the ordinary way).
export const MAX_ENTRY_CHARS = 40000;
// The backend's clock against ours: a copy stamped this much before the
// first attempt still counts as posted after it.
export const CLOCK_SKEW_MS = 5 * 60 * 1000;

export function outboxKey(userId, channelId) {
  return `${OUTBOX_PREFIX}${userId}-${channelId}`;
}

// The channel id of one of the user's keys, or null for any other key.
export function channelOfKey(key, userId) {
  const prefix = `${OUTBOX_PREFIX}${userId}-`;
  if (typeof key !== 'string' || !key.startsWith(prefix)) return null;
  const rest = key.slice(prefix.length);
  return /^[0-9]+$/.test(rest) ? Number(rest) : null;
}

const isId = (v) => Number.isSafeInteger(v) && v > 0;

// A new pending message. `localId` is unique on this browser; `createdAt`
// and `order` fix the sending order.
export function newEntry({ localId, channelId, threadId = null, content, now, order }) {
  return {
    localId,
    channelId,
    threadId: threadId ?? null,
    content,
    createdAt: now,
    order,
    // Set by the first attempt: when it started and the newest message id
    // known then; any copy of this message is newer than both.
    firstAttemptAt: null,
    afterId: null,
    // 'pending' (waiting or sending), 'failed' (shown as "Not sent").
    status: 'pending',
    // The last failure was a refusal by the backend: not retried by itself.
    refused: false,
  };
}

// Entries read back from storage; anything malformed is dropped (storage is
// another program's as much as ours).
export function parseStored(text, channelId) {
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== 'object') continue;
    if (typeof e.localId !== 'string' || !e.localId || typeof e.content !== 'string' || !e.content) continue;
    if (e.channelId !== channelId) continue;
    if (e.threadId !== null && !isId(e.threadId)) continue;
    if (!Number.isFinite(e.createdAt) || !Number.isFinite(e.order)) continue;
    out.push({
      localId: e.localId,
      channelId,
      threadId: e.threadId,
      content: e.content,
      createdAt: e.createdAt,
      order: e.order,
      firstAttemptAt: Number.isFinite(e.firstAttemptAt) ? e.firstAttemptAt : null,
      afterId: isId(e.afterId) ? e.afterId : null,
      status: e.status === 'failed' ? 'failed' : 'pending',
      refused: e.refused === true,
    });
  }
  return out;
}

export function sendOrder(entries) {
  return [...entries].sort((a, b) => a.createdAt - b.createdAt || a.order - b.order);
}

// A failed send: 'uncertain' when the request may have reached the backend
// (no answer, an answer cut short, a 5xx), 'refused' when the backend
// answered with an error (it did not store the message).
export function classifyFailure(err) {
  if (err && (err.noAnswer || (Number.isInteger(err.status) && err.status >= 500))) return 'uncertain';
  if (err && err.rpcError) return 'refused';
  return 'uncertain';
}

function createdMs(msg) {
  const t = Date.parse(msg && msg.created_at);
  return Number.isFinite(t) ? t : null;
}

// Whether `msg` is this entry's message as the backend stored it: the
// user's own, same place and text, posted after the entry's first attempt.
export function isCopyOf(entry, msg, userId) {
  if (!msg || entry.firstAttemptAt === null || msg.user_id !== userId) return false;
  if (msg.channel_id !== entry.channelId) return false;
  if ((msg.thread_id ?? null) !== entry.threadId) return false;
  if (typeof msg.content !== 'string' || msg.content.trim() !== entry.content.trim()) return false;
  if (entry.afterId !== null && !(msg.id > entry.afterId)) return false;
  const at = createdMs(msg);
  if (at !== null && at < entry.firstAttemptAt - CLOCK_SKEW_MS) return false;
  return true;
}

// The copy among `messages` for the entry, leaving out ids already taken
// by other entries; the oldest one when there are several.
export function findCopy(entry, messages, userId, takenIds = new Set()) {
  if (!Array.isArray(messages)) return null;
  let best = null;
  for (const msg of messages) {
    if (takenIds.has(msg.id) || !isCopyOf(entry, msg, userId)) continue;
    if (!best || msg.id < best.id) best = msg;
  }
  return best;
}

// Of the entries that may match an arriving message (same place, attempted),
// the oldest one it is a copy of.
export function entryForMessage(entries, msg, userId) {
  return sendOrder(entries).find((e) => isCopyOf(e, msg, userId)) || null;
}

// What the row says, and whether it offers Retry and Delete.
export function rowStatus(entry, online) {
  if (entry.status === 'failed') return { label: 'Not sent', actions: true };
  return { label: online ? 'Sending…' : 'Waiting for connection…', actions: false };
}
