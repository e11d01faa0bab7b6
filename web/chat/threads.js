// Threads: the side panel with a parent and its replies, replying, and the
// reply counts shown in the feed.

import { $, avatarHtml, escapeHtml } from './dom.js';
import {
  applyPatch, fillTexts, finishRendered, handleRowClick, mergeThreadReplies, messageFragment, messageRowHtml,
  updateThreadCountBadge, upsertThreadReply,
} from './feed.js';
import { isLongMessage, replyLabel, timeStr } from './format.js';
import { discardPending, renderPendingAttachments } from './attachments.js';
import { loadThreadDraft, saveThreadDraft } from './drafts.js';
import { restoreFocus } from './keyboard_access.js';
import { hooks } from './hooks.js';
import { queueOutgoing } from './outbox.js';
import { rpc } from './rpc.js';
import { writeRoute } from './location.js';
import { state, threadStore, userName } from './state.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';
import { createListWindow } from '../shared/list_window.js';
import { DESKTOP_QUERY, THREAD_EDGE_PX, THREAD_WINDOW_ROWS, THREAD_WINDOW_STEP } from './config.js';

// Replies already counted in threadCounts, so that a reply is counted once
// whether its send answer or its event comes first.
const countedReplies = new Set();
life.onEnd(() => countedReplies.clear());

export function countReply(parentId, replyId) {
  if (replyId === undefined || replyId === null || countedReplies.has(replyId)) return;
  countedReplies.add(replyId);
  state.threadCounts[parentId] = (state.threadCounts[parentId] || 0) + 1;
  updateThreadCountBadge(parentId);
}

function parentHtml(msg) {
  const name = userName(msg.user_id);
  const long = isLongMessage(msg.content);
  return `<div class="thread-parent"><div class="message" data-thread-parent-id="${escapeHtml(msg.id)}">`
    + avatarHtml(name, { cls: 'msg-avatar', attrs: `data-user-id="${escapeHtml(msg.user_id)}"` })
    + `<div class="msg-body"><div class="msg-header"><span class="msg-author" data-user-id="${escapeHtml(msg.user_id)}">${escapeHtml(name)}</span>`
    + `<span class="msg-timestamp">${escapeHtml(timeStr(msg.created_at))}</span></div>`
    + `<div class="msg-text${long ? ' msg-text-truncated' : ''}"></div>`
    + `${long ? '<button type="button" class="msg-show-more">Show more</button>' : ''}</div></div></div>`;
}

// The replies with rows: a window over the thread's store, like the feed's.
const threadWindow = createListWindow({ size: THREAD_WINDOW_ROWS, step: THREAD_WINDOW_STEP });
life.onEnd(() => threadWindow.toNewest(0));

function replyRows(replies, from, to) {
  let html = '';
  const byId = new Map();
  for (let i = from; i < to; i += 1) {
    html += messageRowHtml(replies[i], false, { thread: true });
    byId.set(String(replies[i].id), replies[i]);
  }
  const holder = document.createElement('div');
  holder.innerHTML = html;
  fillTexts(holder, byId);
  const fragment = document.createDocumentFragment();
  fragment.append(...holder.childNodes);
  return fragment;
}

// The parent, the divider and the window's replies; `atTop` puts the panel
// at its top (every full draw but a jump to a reply).
function drawThread({ atTop = true } = {}) {
  const box = $('thread-messages');
  const parent = state.threadParent;
  if (!box || !parent) return;
  const replies = state.threadReplies;
  let html = parentHtml(parent);
  if (replies.length > 0) {
    html += `<div class="thread-divider"><span class="thread-reply-count">${escapeHtml(replyLabel(replies.length))}</span></div>`;
  }
  box.innerHTML = html;
  box.querySelector('.thread-parent .msg-text')?.replaceChildren(messageFragment(parent));
  box.append(replyRows(replies, threadWindow.start, threadWindow.end));
  finishRendered(box);
  // HOOK(outbox): pending replies after the real ones, when those reach the end.
  if (threadWindow.atNewest(replies.length)) hooks.renderPendingThreadRows();
  if (atTop) box.scrollTop = 0;
}

export function renderThread() {
  threadWindow.around(0, state.threadReplies.length);
  drawThread();
}

// Keeps the row at the top of the panel in place while `mutate` runs.
function keepingPlace(box, mutate) {
  const top = box.getBoundingClientRect().top;
  const anchor = [...box.children].find((node) => node.getBoundingClientRect().bottom > top) || null;
  const before = anchor ? anchor.getBoundingClientRect().top : 0;
  mutate();
  if (anchor && anchor.isConnected) box.scrollTop += anchor.getBoundingClientRect().top - before;
}

const replyRowsOf = (box) => box.querySelectorAll(':scope > .message[data-msg-id]');

// The panel's offset at the last scroll event: the window grows only in the
// direction the reader moves (as the feed's does).
let lastTop = null;
life.onEnd(() => { lastTop = null; });

// The reader came near either end of the drawn replies.
function extendThreadWindow(box) {
  const replies = state.threadReplies;
  const toEnd = box.scrollHeight - box.clientHeight - box.scrollTop;
  const moved = lastTop === null ? 0 : box.scrollTop - lastTop;
  lastTop = box.scrollTop;
  if (moved > 0 && toEnd < THREAD_EDGE_PX && !threadWindow.atNewest(replies.length)) {
    const { from, to, dropOlder } = threadWindow.newer(replies.length);
    keepingPlace(box, () => {
      box.append(replyRows(replies, from, to));
      const rows = replyRowsOf(box);
      for (let i = 0; i < dropOlder; i += 1) rows[i].remove();
      if (threadWindow.atNewest(replies.length)) hooks.renderPendingThreadRows(); // HOOK(outbox)
    });
    finishRendered(box);
    lastTop = box.scrollTop;
  } else if (moved < 0 && box.scrollTop < THREAD_EDGE_PX && threadWindow.start > 0) {
    const { from, to, dropNewer } = threadWindow.older();
    keepingPlace(box, () => {
      const first = replyRowsOf(box)[0];
      box.insertBefore(replyRows(replies, from, to), first || null);
      const rows = replyRowsOf(box);
      for (let i = 0; i < dropNewer; i += 1) rows[rows.length - 1 - i].remove();
      // Pending replies show only while the window reaches the end.
      if (dropNewer > 0) box.querySelectorAll(':scope > .msg-pending').forEach((row) => row.remove());
    });
    finishRendered(box);
    lastTop = box.scrollTop;
  }
}

// Puts reply `id` of the open thread on screen, moving the window to it.
export function revealReply(id) {
  const box = $('thread-messages');
  const index = state.threadReplies.findIndex((r) => r.id === id);
  if (!box || index < 0) return false;
  if (!threadWindow.contains(index)) {
    threadWindow.around(index, state.threadReplies.length);
    drawThread({ atTop: false });
  }
  box.querySelector(`:scope > .message[data-msg-id="${CSS.escape(String(id))}"]`)?.scrollIntoView({ block: 'center' });
  return true;
}

// The thread whose text the thread composer holds, or null. Each thread
// keeps its own unsent text (drafts.js): opening another one must not
// offer one thread's words as a reply to the other.
let draftThreadId = null;
life.onEnd(() => { draftThreadId = null; });

function saveCurrentThreadDraft() {
  const input = $('thread-input');
  if (input && state.currentUser && draftThreadId !== null) saveThreadDraft(state.currentUser.id, draftThreadId, input.value);
}

function restoreThreadDraft(threadId) {
  const input = $('thread-input');
  if (!input || draftThreadId === threadId) return;
  saveCurrentThreadDraft();
  draftThreadId = threadId;
  const draft = threadId !== null && state.currentUser ? loadThreadDraft(state.currentUser.id, threadId) : '';
  if (input.value !== draft) {
    input.value = draft;
    input.style.height = 'auto';
  }
  updateThreadButton();
}

// Where the keyboard was when the thread opened (a row's thread button,
// say): it goes back there when the thread closes.
let threadOpener = null;
life.onEnd(() => { threadOpener = null; });

function focusThreadInput() {
  const input = $('thread-input');
  const panel = $('thread-panel');
  const active = document.activeElement;
  if (active && active !== document.body && !panel?.contains(active)) threadOpener = active;
  if (input && window.matchMedia?.(DESKTOP_QUERY).matches) input.focus({ preventScroll: true });
}

function giveBackThreadFocus() {
  const opener = threadOpener;
  threadOpener = null;
  if (!opener?.isConnected) {
    $('msg-input')?.focus({ preventScroll: true });
    return;
  }
  restoreFocus(opener);
}

export async function openThread(id) {
  const msg = state.messages.find((m) => m.id === id);
  if (!msg) return;
  // Another thread replaces the open one as closing it would: the files
  // chosen for a reply there do not go with a reply here.
  if (state.threadParent && state.threadParent.id !== msg.id) discardPending('thread');
  state.threadParent = msg;
  restoreThreadDraft(msg.id);
  threadStore.reset([], { quiet: true });
  writeRoute({
    workspaceId: state.currentWorkspace ? state.currentWorkspace.id : null,
    channelId: state.currentChannel ? state.currentChannel.id : null,
    kind: 'thread',
    messageId: id,
  });
  $('app')?.classList.add('thread-open');
  const panel = $('thread-panel');
  if (panel) panel.style.display = '';
  focusThreadInput();
  renderThread();
  let replies = [];
  try {
    const answer = await rpc('thread.replies', { thread_id: id });
    if (Array.isArray(answer)) replies = answer;
  } catch (err) {
    console.warn('thread.replies failed:', err);
  }
  if (state.threadParent !== msg) return;
  // Replies that arrived over the socket meanwhile stay.
  const known = new Set(replies.map((r) => r.id));
  for (const r of state.threadReplies) if (!known.has(r.id)) replies.push(r);
  for (const r of replies) countedReplies.add(r.id);
  threadStore.reset(replies);
}

export function closeThread() {
  state.threadParent = null;
  restoreThreadDraft(null);
  threadStore.reset([], { quiet: true });
  discardPending('thread');
  if (state.currentWorkspace && state.currentChannel) {
    writeRoute({ workspaceId: state.currentWorkspace.id, channelId: state.currentChannel.id });
  }
  $('app')?.classList.remove('thread-open');
  const panel = $('thread-panel');
  const hadFocus = !!panel?.contains(document.activeElement);
  if (panel) panel.style.display = 'none';
  if (hadFocus) giveBackThreadFocus();
  else threadOpener = null;
}

function updateThreadButton() {
  const input = $('thread-input');
  const btn = $('thread-send-btn');
  if (input && btn) btn.disabled = !(input.value.trim() || state.threadPendingAttachments.length > 0);
}

export async function sendThreadReply() {
  const input = $('thread-input');
  const parent = state.threadParent;
  if (!input || !parent || !state.currentUser) return;
  const text = input.value.trim();
  const attachments = state.threadPendingAttachments.slice();
  if (!text && attachments.length === 0) return;
  const typed = input.value;
  input.value = '';
  input.style.height = 'auto';
  saveCurrentThreadDraft();
  const btn = $('thread-send-btn');
  if (btn) btn.disabled = true;
  const user = state.currentUser;
  const refused = (err) => {
    console.error('reply failed:', err);
    showToast('Failed to send reply', 'error');
    // Nothing typed is lost: back in the composer while its thread is
    // open, else in that thread's draft.
    if (draftThreadId === parent.id) {
      input.value = input.value ? `${typed}\n${input.value}` : typed;
      saveCurrentThreadDraft();
      updateThreadButton();
    } else {
      const kept = loadThreadDraft(user.id, parent.id);
      saveThreadDraft(user.id, parent.id, kept ? `${typed}\n${kept}` : typed);
    }
  };
  // HOOK(outbox): a reply without attachments goes through the outbox.
  if (attachments.length === 0
      && queueOutgoing({ channelId: parent.channel_id, threadId: parent.id, content: text, onRefused: refused })) {
    updateThreadButton();
    return;
  }
  const params = { channel_id: parent.channel_id, user_id: state.currentUser.id, content: text, thread_id: parent.id };
  if (attachments.length > 0) params.attachment_ids = attachments.map((a) => a.id);
  let reply;
  try {
    reply = await rpc('message.send', params);
  } catch (err) {
    refused(err);
    return;
  }
  const sent = new Set(attachments.map((a) => a.id));
  state.threadPendingAttachments = state.threadPendingAttachments.filter((a) => !sent.has(a.id));
  renderPendingAttachments('thread');
  updateThreadButton();
  showSentReply(reply);
}

// The open thread's replies fetched again after the socket was away: the
// ones not held yet join it, each in its place, and are counted.
export async function catchUpThread() {
  const parent = state.threadParent;
  if (!parent) return;
  let replies;
  try {
    replies = await rpc('thread.replies', { thread_id: parent.id });
  } catch (err) {
    console.warn('catch-up: thread.replies failed:', err);
    return;
  }
  if (state.threadParent !== parent || !Array.isArray(replies)) return;
  for (const r of mergeThreadReplies(replies)) countReply(parent.id, r.id);
}

// A reply the backend has stored: into the open thread, and counted.
export function showSentReply(reply) {
  if (!reply || reply.thread_id === undefined || reply.thread_id === null) return;
  if (state.threadParent && state.threadParent.id === reply.thread_id) upsertThreadReply(reply);
  countReply(reply.thread_id, reply.id);
}

export function handleThreadKey(event) {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sendThreadReply();
  }
  life.later(updateThreadButton, 0);
}

// The parent's "Show more" / "Show less".
export function toggleThreadParent() {
  const btn = $('thread-messages')?.querySelector('.thread-parent .msg-show-more');
  btn?.click();
}

// The thread panel draws what the thread's store holds; a patch redraws
// the parts of the row it changed.
export function initThreadView() {
  life.own(threadStore.subscribe((change) => {
    if (change.kind === 'patch') applyPatch(change.msg, change.fields);
    else renderThread();
  }));
}

export function initThreads() {
  initThreadView();
  const box = $('thread-messages');
  life.listen(box, 'scroll', () => extendThreadWindow(box), { passive: true });
  life.listen($('thread-messages'), 'click', handleRowClick);
  life.listen($('thread-input'), 'input', () => {
    updateThreadButton();
    saveCurrentThreadDraft();
  });
}
