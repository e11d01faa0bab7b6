// The outbox: messages and thread replies the user sent are shown at once as
// pending rows, kept in browser storage per user and channel until the
// backend has them, and sent one after another, in order, whenever the
// connection is there. A send that may have reached the backend (no answer,
// a 5xx) is never repeated blindly: the channel's newest messages are looked
// at first, and a copy found there is taken. A pending row becomes the real
// row in place when the message arrives, by its send answer or its event.
//
// The feed, the thread panel and the socket reach this module through
// hooks (claimPendingRow, renderPendingRows, renderPendingThreadRows,
// outboxOnline); the composers through queueOutgoing. A new row of the
// viewed channel is placed by the feed (showPendingRow), which knows its
// window and which way it runs.

import { $, avatarHtml, escapeHtml } from './dom.js';
import { timeStr } from './format.js';
import { hooks } from './hooks.js';
import { renderFragment } from './markdown.js';
import {
  LOOKUP_LIMIT, MAX_ENTRIES_PER_CHANNEL, MAX_ENTRY_CHARS, channelOfKey, classifyFailure, entryForMessage, findCopy,
  newEntry, outboxKey, parseStored, rowStatus, sendOrder,
} from './outbox_rules.js';
import { rpc } from './rpc.js';
import { state, userName } from './state.js';
import { life } from './lifetime.js';
import { markFeedLog } from './live_feed.js';
import { finishRendered, showPendingRow } from './feed.js';

let loadedFor = null; // the user whose entries are in `entries`
const entries = new Map(); // localId -> entry
let order = 0;
let flushing = false;
// An uncertain failure stopped the sending; it starts again with the
// connection or a Retry.
let stalled = false;
// Message ids that a send answer delivers, by the localId they belong to
// (the answer's upsert finds its row through them).
const answering = new Map();
// Ids of real messages already taken by entries on this page.
const taken = new Set();
// Entries that storage has held: one gone from it was sent by another tab.
const persisted = new Set();
// Entries this page has sent or deleted: not taken back from storage.
const forgotten = new Set();
// Who is told of a delivered message: the composer and the thread panel.
const delivery = { main: () => {}, thread: () => {} };
// Rows of new entries not drawn yet, by localId: each is drawn once its
// send is on its way, or before the next frame when the send waits.
const rowsDue = new Map();
// Where frames do not come (a hidden tab), a due row is drawn after this.
const ROW_DUE_FALLBACK_MS = 50;

// Sending waits for the socket: it is what tells the page the server and
// the network are there (and it brings the events that settle a send).
const isOnline = () => navigator.onLine !== false && !!state.ws && state.ws.readyState === WebSocket.OPEN;

function me() {
  return state.currentUser ? state.currentUser.id : null;
}

// ----- Storage ------------------------------------------------------------------

function ensureLoaded() {
  const user = me();
  if (user === null) return false;
  if (loadedFor === user) return true;
  entries.clear();
  answering.clear();
  stalled = false;
  loadedFor = user;
  try {
    for (let i = 0; i < localStorage.length; i += 1) {
      const key = localStorage.key(i);
      const channelId = channelOfKey(key, user);
      if (channelId === null) continue;
      for (const e of parseStored(localStorage.getItem(key), channelId)) {
        entries.set(e.localId, e);
        persisted.add(e.localId);
        order = Math.max(order, e.order + 1);
      }
    }
  } catch {
    // storage refused: only this page's entries
  }
  return true;
}

// Writes the channel's entries. Other tabs of the user share the key:
// entries only they know are kept, and one of ours that storage held and
// no longer holds was sent (or deleted) by one of them, so it goes here too.
function persist(channelId) {
  if (loadedFor === null) return;
  try {
    const key = outboxKey(loadedFor, channelId);
    const text = localStorage.getItem(key);
    const current = text === null ? [] : parseStored(text, channelId);
    const inStorage = new Set(current.map((e) => e.localId));
    for (const e of [...entries.values()]) {
      if (e.channelId === channelId && persisted.has(e.localId) && !inStorage.has(e.localId)) {
        entries.delete(e.localId);
        rowsOf(e).forEach((r) => r.remove());
      }
    }
    const mine = [...entries.values()].filter((e) => e.channelId === channelId);
    const others = current.filter((e) => !entries.has(e.localId) && !forgotten.has(e.localId));
    const list = sendOrder([...others, ...mine]);
    if (list.length) localStorage.setItem(key, JSON.stringify(list));
    else localStorage.removeItem(key);
    for (const e of mine) persisted.add(e.localId);
  } catch {
    // storage full or refused: the entry lives on in this page
  }
}

function forget(entry) {
  entries.delete(entry.localId);
  forgotten.add(entry.localId);
  persist(entry.channelId);
}

// The entry as storage holds it now: another tab of the user that loaded
// it too may have sent it (gone) or attempted it (its first attempt).
// Undefined when storage cannot be read.
function storedCopy(entry) {
  try {
    const text = localStorage.getItem(outboxKey(loadedFor, entry.channelId));
    if (text === null) return null;
    return parseStored(text, entry.channelId).find((e) => e.localId === entry.localId) || null;
  } catch {
    return undefined;
  }
}

// The user's tabs send one entry at a time between them, where the browser
// offers locks (secure pages). A tab keeps the lock for a moment after its
// send, so the next one of a burst goes out without asking again: asking
// is a round trip through the browser that can cost more than the send.
// Another tab waits at most that moment longer.
const SEND_LOCK_LINGER_MS = 1000;
let lockHold = null; // { release, stopTimer } while this tab holds the lock

function releaseSendLock() {
  const hold = lockHold;
  lockHold = null;
  if (!hold) return;
  hold.stopTimer?.();
  hold.release();
}
life.onEnd(releaseSendLock);

function lingerSendLock() {
  if (!lockHold) return;
  lockHold.stopTimer?.();
  lockHold.stopTimer = life.later(releaseSendLock, SEND_LOCK_LINGER_MS);
}

async function withSendLock(fn) {
  if (!navigator.locks || typeof navigator.locks.request !== 'function') return fn();
  if (lockHold) {
    lockHold.stopTimer?.();
    lockHold.stopTimer = null;
    try {
      return await fn();
    } finally {
      lingerSendLock();
    }
  }
  const key = outboxKey(loadedFor, 'sending');
  return new Promise((resolve, reject) => {
    navigator.locks.request(key, () => new Promise((release) => {
      lockHold = { release, stopTimer: null };
      Promise.resolve().then(fn).then(resolve, reject).finally(lingerSendLock);
    })).catch(reject);
  });
}

// ----- Rows ---------------------------------------------------------------------

function localId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function statusHtml(entry) {
  const { label, actions } = rowStatus(entry, isOnline() && !stalled);
  let html = `<span class="msg-pending-label">${escapeHtml(label)}</span>`;
  if (actions) {
    html += ' <button type="button" class="msg-pending-retry" data-outbox-action="retry">Retry</button>'
      + ' <button type="button" class="msg-pending-delete" data-outbox-action="delete">Delete</button>';
  }
  return html;
}

function rowHtml(entry) {
  const name = userName(me());
  const at = new Date(entry.createdAt).toISOString();
  const failed = entry.status === 'failed';
  return `<div class="message msg-pending${failed ? ' msg-not-sent' : ''}" data-outbox-id="${escapeHtml(entry.localId)}">`
    + avatarHtml(name, { cls: 'msg-avatar' })
    + '<div class="msg-body"><div class="msg-header">'
    + `<span class="msg-author">${escapeHtml(name)}</span><span class="msg-timestamp">${escapeHtml(timeStr(at))}</span></div>`
    + '<div class="msg-text"></div>'
    + `<div class="msg-pending-status" role="status">${statusHtml(entry)}</div></div></div>`;
}

function buildRow(entry) {
  const holder = document.createElement('div');
  holder.innerHTML = rowHtml(entry);
  const row = holder.firstElementChild;
  row.querySelector('.msg-text').replaceChildren(renderFragment(entry.content));
  return row;
}

function rowsOf(entry) {
  return document.querySelectorAll(`.msg-pending[data-outbox-id="${CSS.escape(entry.localId)}"]`);
}

function refreshRow(entry) {
  rowsOf(entry).forEach((row) => {
    row.classList.toggle('msg-not-sent', entry.status === 'failed');
    const status = row.querySelector('.msg-pending-status');
    if (status) status.innerHTML = statusHtml(entry);
  });
}

function refreshAll() {
  for (const e of entries.values()) refreshRow(e);
}

const inMainFeed = (e) => e.threadId === null && state.currentChannel && e.channelId === state.currentChannel.id;
const inOpenThread = (e) => e.threadId !== null && state.threadParent && e.threadId === state.threadParent.id;

// The viewed channel's pending rows, after its real rows (full feed renders).
export function renderPendingRows() {
  if (!ensureLoaded()) return;
  const box = $('messages-container');
  if (!box) return;
  box.querySelectorAll('.msg-pending').forEach((r) => r.remove());
  const mine = sendOrder([...entries.values()].filter(inMainFeed));
  if (mine.length === 0) return;
  let inner = box.querySelector('.messages-inner');
  if (!inner) {
    inner = document.createElement('div');
    inner.className = 'messages-inner';
    markFeedLog(inner, state.currentChannel?.name);
    box.replaceChildren(inner);
  }
  for (const e of mine) {
    const row = buildRow(e);
    inner.append(row);
    finishRendered(row);
  }
}

// The open thread's pending replies, after its real ones (thread renders).
export function renderPendingThreadRows() {
  if (!ensureLoaded()) return;
  const box = $('thread-messages');
  if (!box) return;
  for (const e of sendOrder([...entries.values()].filter(inOpenThread))) {
    const row = buildRow(e);
    box.append(row);
    finishRendered(row);
  }
}

function showRow(entry) {
  if (inMainFeed(entry)) {
    // The feed places it: at its newest end, whichever way the feed runs.
    showPendingRow(buildRow(entry));
  } else if (inOpenThread(entry)) {
    const box = $('thread-messages');
    if (!box) return;
    const row = buildRow(entry);
    box.append(row);
    finishRendered(row);
  }
}

// The request goes out before the row is built: the row's markup and the
// layout it causes would otherwise run ahead of the send. Both land in the
// same frame.
function showRowSoon(entry) {
  const draw = () => {
    if (rowsDue.get(entry.localId) !== draw) return;
    rowsDue.delete(entry.localId);
    if (entries.has(entry.localId)) showRow(entry);
  };
  rowsDue.set(entry.localId, draw);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(draw);
  life.later(draw, ROW_DUE_FALLBACK_MS);
}

function drawDueRow(entry) {
  const draw = rowsDue.get(entry.localId);
  if (draw) draw();
}

// A message arrives (send answer, event or catch-up): the entry it belongs
// to leaves the outbox, and its main-feed row is handed back so that the
// real row takes its place. Null when it is nobody's.
export function claimPendingRow(msg) {
  if (!msg || !ensureLoaded()) return null;
  let entry = null;
  for (const [id, messageId] of answering) {
    if (messageId === msg.id) entry = entries.get(id) || null;
  }
  if (!entry) {
    if (taken.has(msg.id)) return null;
    entry = entryForMessage([...entries.values()].filter((e) => e.channelId === msg.channel_id), msg, me());
  }
  if (!entry) return null;
  taken.add(msg.id);
  forget(entry);
  const rows = [...rowsOf(entry)];
  const feedRow = rows.find((r) => r.closest('#messages-container')) || null;
  for (const r of rows) if (r !== feedRow) r.remove();
  return feedRow;
}

// ----- Sending ------------------------------------------------------------------

function newestKnownId(entry) {
  const list = entry.threadId === null ? state.messages : state.threadReplies;
  let newest = null;
  for (const m of list || []) if (typeof m.id === 'number' && (newest === null || m.id > newest)) newest = m.id;
  return newest;
}

async function lookUpCopy(entry) {
  // After the newest message known at the first attempt when there was
  // one (the copy is among the first after it, however busy the channel
  // has been since), else the newest ones.
  let list;
  if (entry.threadId !== null) list = await rpc('thread.replies', { thread_id: entry.threadId });
  else if (entry.afterId !== null) list = await rpc('message.list', { channel_id: entry.channelId, since_id: entry.afterId, limit: LOOKUP_LIMIT });
  else list = await rpc('message.list', { channel_id: entry.channelId, limit: LOOKUP_LIMIT });
  return findCopy(entry, list, me(), taken);
}

function deliver(entry, message) {
  if (message && typeof message.id === 'number') answering.set(entry.localId, message.id);
  try {
    (entry.threadId === null ? delivery.main : delivery.thread)(message, entry);
  } finally {
    answering.delete(entry.localId);
    // Delivered elsewhere (another channel viewed): the entry still goes.
    if (entries.has(entry.localId)) {
      if (message && typeof message.id === 'number') taken.add(message.id);
      forget(entry);
      rowsOf(entry).forEach((r) => r.remove());
    }
  }
}

// One entry: looked up first when an earlier attempt may have reached the
// backend, then sent. Resolves to 'sent', 'uncertain' or 'refused'.
async function sendEntry(entry) {
  if (entry.firstAttemptAt !== null) {
    const copy = await lookUpCopy(entry);
    if (!entries.has(entry.localId)) return 'sent'; // its event came meanwhile
    if (copy) {
      deliver(entry, copy);
      return 'sent';
    }
  } else {
    entry.firstAttemptAt = Date.now();
    entry.afterId = newestKnownId(entry);
    persist(entry.channelId);
  }
  const params = { channel_id: entry.channelId, user_id: me(), content: entry.content };
  if (entry.threadId !== null) params.thread_id = entry.threadId;
  const answer = rpc('message.send', params);
  drawDueRow(entry);
  const message = await answer;
  deliver(entry, message);
  return 'sent';
}

// Sends what is pending, oldest first, one at a time, while connected; an
// uncertain failure stops it (what follows waits, to keep the order).
async function flush() {
  if (flushing || !ensureLoaded()) return;
  flushing = true;
  try {
    while (isOnline() && !stalled) {
      const next = sendOrder([...entries.values()].filter((e) => e.status === 'pending'))[0];
      if (!next) break;
      refreshRow(next);
      try {
        await withSendLock(async () => {
          const now = storedCopy(next);
          if (now === null && persisted.has(next.localId)) {
            // Sent by another tab of the user: its message comes by event.
            entries.delete(next.localId);
            rowsOf(next).forEach((r) => r.remove());
            return;
          }
          if (now && now.firstAttemptAt !== null && next.firstAttemptAt === null) {
            next.firstAttemptAt = now.firstAttemptAt;
            next.afterId = now.afterId;
          }
          await sendEntry(next);
        });
      } catch (err) {
        if (!entries.has(next.localId)) continue; // taken by its event meanwhile
        const kind = classifyFailure(err);
        console.warn(`outbox: send failed (${kind}):`, err);
        next.status = 'failed';
        next.refused = kind === 'refused';
        persist(next.channelId);
        if (kind === 'uncertain') stalled = true;
        refreshAll();
        // Only the send the composer started hands a refusal back to it.
        const handBack = next.onRefused;
        delete next.onRefused;
        if (handBack && kind === 'refused') handBack(err);
      }
    }
  } finally {
    flushing = false;
    refreshAll();
  }
}

// The composers' way in. Queues the text and shows its pending row; false
// when the outbox cannot take it (too long, too many waiting), and the
// caller sends it the ordinary way. `onRefused` hears of a refusal by the
// backend of this first send while the page is connected.
export function queueOutgoing({ channelId, threadId = null, content, onRefused = null }) {
  if (!ensureLoaded() || typeof content !== 'string' || !content || content.length > MAX_ENTRY_CHARS) return false;
  const waiting = [...entries.values()].filter((e) => e.channelId === channelId).length;
  if (waiting >= MAX_ENTRIES_PER_CHANNEL) return false;
  const entry = newEntry({ localId: localId(), channelId, threadId, content, now: Date.now(), order: order++ });
  entries.set(entry.localId, entry);
  persist(channelId);
  if (onRefused && isOnline() && !stalled) {
    // Only for the send that starts now; later ones keep their row.
    entry.onRefused = (err) => {
      forget(entry);
      rowsOf(entry).forEach((r) => r.remove());
      onRefused(err);
    };
  }
  // A send that starts now goes out first, its row right after it.
  const startsNow = isOnline() && !stalled && !flushing;
  flush();
  if (startsNow) showRowSoon(entry);
  else showRow(entry);
  return true;
}

// The connection is back: entries that failed without a refusal go again.
export function outboxOnline() {
  if (!ensureLoaded()) return;
  stalled = false;
  for (const e of entries.values()) {
    delete e.onRefused;
    if (e.status === 'failed' && !e.refused) e.status = 'pending';
  }
  refreshAll();
  flush();
}

function retry(entry) {
  stalled = false;
  entry.status = 'pending';
  entry.refused = false;
  persist(entry.channelId);
  refreshAll();
  flush();
}

function remove(entry) {
  forget(entry);
  rowsOf(entry).forEach((r) => r.remove());
}

function onRowClick(event) {
  const button = event.target.closest('[data-outbox-action]');
  if (!button) return;
  const row = button.closest('.msg-pending[data-outbox-id]');
  const entry = row ? entries.get(row.dataset.outboxId) : null;
  if (!entry) return;
  event.stopPropagation();
  if (button.dataset.outboxAction === 'retry') retry(entry);
  else if (button.dataset.outboxAction === 'delete') remove(entry);
}

function installStyles() {
  if (document.getElementById('chat-outbox-styles')) return;
  const style = document.createElement('style');
  style.id = 'chat-outbox-styles';
  style.textContent = '#app .message.msg-pending .msg-text { opacity: 0.6; }'
    + ' #app .msg-pending-status { font-size: 12px; color: var(--text-muted); }'
    + ' #app .msg-not-sent .msg-pending-status { color: var(--danger); }'
    + ' #app .msg-pending-status button { background: none; border: none; padding: 0 4px; color: var(--primary);'
    + ' cursor: pointer; font-size: 12px; text-decoration: underline; }';
  document.head.append(style);
}

// `deliverMain(message, entry)` and `deliverThread(message, entry)` put a
// delivered message where it belongs (the composer's and the thread's own
// success paths).
export function initOutbox({ deliverMain, deliverThread }) {
  delivery.main = deliverMain;
  delivery.thread = deliverThread;
  hooks.claimPendingRow = claimPendingRow;
  hooks.renderPendingRows = renderPendingRows;
  hooks.renderPendingThreadRows = renderPendingThreadRows;
  hooks.outboxOnline = outboxOnline;
  installStyles();
  life.listen(window, 'online', outboxOnline);
  life.listen(window, 'offline', refreshAll);
  for (const id of ['messages-container', 'thread-messages']) life.listen($(id), 'click', onRowClick, true);
}

// Sign-out and destroy: the next user's entries are loaded afresh.
export function resetOutbox() {
  loadedFor = null;
  entries.clear();
  answering.clear();
  taken.clear();
  persisted.clear();
  forgotten.clear();
  rowsDue.clear();
  stalled = false;
}
