// The message feed: the rows of a window over the viewed channel's store
// (at most FEED_WINDOW_ROWS), one appended row per new message, older and
// newer rows as the reader scrolls, jumps to a message anywhere in the
// store, and targeted row updates.

import { $, avatarHtml, escapeHtml } from './dom.js';
import {
  FEED_EDGE_PX, FEED_FIRST_SCREEN_ROWS, FEED_WINDOW_ROWS, FEED_WINDOW_SLACK, FEED_WINDOW_STEP, NEAR_NEWEST_PX,
} from './config.js';
import { createListWindow } from '../shared/list_window.js';
import {
  dateStr, formatSize, groupReactions, isCompact, isHuddleAnchor, isLongMessage, replyLabel, timeStr,
} from './format.js';
import { renderFragments, renderMermaidBlocks } from './markdown.js';
import { rpc } from './rpc.js';
import { feedStore, findMessage, patchMessage, state, threadStore, userName } from './state.js';
import { hooks } from './hooks.js';
import { renderHuddleMessage } from './huddle_cards.js';
import { life } from './lifetime.js';
import { markFeedLog } from './live_feed.js';

const IMAGE_PREVIEW_DELAY_MS = 100;
// Rendered Markdown by message id, so that going back to a channel clones
// nodes instead of parsing, highlighting and sanitizing again.
const RENDER_CACHE_LIMIT = 2000;
const renderCache = new Map();
life.onEnd(() => renderCache.clear());

function cachedFragment(msg) {
  const hit = renderCache.get(msg.id);
  return hit && hit.content === msg.content ? hit.fragment.cloneNode(true) : null;
}

function keepRendered(msg, fragment) {
  // Diagram placeholders render once, from sources held by the pipeline:
  // a cached copy of one could never render.
  if (fragment.querySelector('.mermaid-container')) return;
  if (renderCache.size >= RENDER_CACHE_LIMIT) renderCache.delete(renderCache.keys().next().value);
  renderCache.set(msg.id, { content: msg.content, fragment: fragment.cloneNode(true) });
}

export function messageFragment(msg) {
  return messageFragments([msg])[0];
}

// The fragments of many messages, those not cached rendered together.
function messageFragments(msgs) {
  const out = msgs.map(cachedFragment);
  const missing = [];
  out.forEach((fragment, i) => {
    if (!fragment) missing.push(i);
  });
  if (missing.length === 0) return out;
  const rendered = renderFragments(missing.map((i) => msgs[i].content));
  missing.forEach((i, k) => {
    out[i] = rendered[k];
    keepRendered(msgs[i], rendered[k]);
  });
  return out;
}

// Rows off screen skip layout and paint, so a new row costs about the same
// with a full window as with a few rows; the feed keeps its place itself when
// its window moves (keepingPlace), so the browser's scroll anchoring would
// move it twice.
export function installFeedStyles() {
  if (document.getElementById('chat-feed-styles')) return;
  const style = document.createElement('style');
  style.id = 'chat-feed-styles';
  style.textContent = '#messages-container .message, #thread-messages > .message '
    + '{ content-visibility: auto; contain-intrinsic-size: auto 64px; }'
    + ' #messages-container { overflow-anchor: none; }'
    // Rows stacked as blocks, not as flex items: a new row then costs a
    // layout of itself, where a flex column lays out every row again.
    + ' #messages-container > .messages-inner { display: block; }'
    + ' #messages-container .message[data-first-screen] { content-visibility: visible; }'
    + ' #messages-container > .messages-inner > .huddle-card { width: fit-content; }';
  document.head.append(style);
}

function container() {
  return $('messages-container');
}

// ----- Row markup ------------------------------------------------------------

function attachmentsHtml(msg) {
  const list = Array.isArray(msg.attachments) ? msg.attachments : [];
  if (list.length === 0) return '';
  const items = list.map((a) => {
    const id = escapeHtml(a.id);
    const name = escapeHtml(a.filename);
    const size = escapeHtml(formatSize(a.size_bytes));
    if (String(a.mime_type || '').startsWith('image/')) {
      return `<div class="msg-attachment-image" data-att-id="${id}" data-att-name="${name}">`
        + `<img id="att-img-${id}" alt="${name}" style="display:none">`
        + `<div class="msg-attachment-caption">${name} (${size})</div></div>`;
    }
    return `<a class="msg-attachment-file" data-att-id="${id}" data-att-name="${name}">`
      + `<i class="bi bi-download"></i><span>${name}</span> <span class="msg-attachment-size">(${size})</span></a>`;
  });
  return `<div class="msg-attachments">${items.join('')}</div>`;
}

export function reactionsHtml(msg) {
  const me = state.currentUser ? state.currentUser.id : null;
  const groups = groupReactions(msg.reactions, me);
  if (groups.length === 0) return '';
  const chips = groups.map((g) => `<button type="button" class="msg-reaction${g.mine ? ' mine' : ''}" data-emoji="${escapeHtml(g.emoji)}">`
    + `${escapeHtml(g.emoji)} <span class="msg-reaction-count">${g.count}</span></button>`);
  return `<div class="msg-reactions">${chips.join('')}</div>`;
}

function threadPreviewHtml(msg) {
  const count = state.threadCounts[msg.id] || 0;
  if (count <= 0) return '';
  return `<div class="msg-thread-preview" data-thread-id="${escapeHtml(msg.id)}"><i class="bi bi-chat-dots"></i> `
    + `<span class="thread-reply-count">${escapeHtml(replyLabel(count))}</span></div>`;
}

// The action bar: `thread` gives the variant for thread replies (no thread button).
export function actionBarHtml(msg, { thread = false } = {}) {
  const own = state.currentUser && msg.user_id === state.currentUser.id;
  const btn = (action, title, icon, extra = '') => `<button type="button" class="msg-action-btn${extra}" data-action="${action}" title="${title}"><i class="bi ${icon}"></i></button>`;
  let html = btn('react', 'React', 'bi-emoji-smile');
  if (!thread) html += btn('thread', 'Reply in thread', 'bi-chat-dots');
  html += msg.pinned ? btn('pin', 'Unpin', 'bi-pin-angle-fill') : btn('pin', 'Pin', 'bi-pin-angle');
  if (own) {
    html += btn('edit', 'Edit', 'bi-pencil');
    html += btn('delete', 'Delete', 'bi-trash', ' danger');
  }
  return `<div class="msg-actions">${html}</div>`;
}

function dividerHtml(label) {
  return `<div class="msg-date-divider">${escapeHtml(label)}</div>`;
}

// One message row without its text (rendered after insertion).
// `thread` gives the variant for thread replies: no thread preview, the
// thread action bar.
export function messageRowHtml(msg, compact, { thread = false } = {}) {
  const name = userName(msg.user_id);
  const long = isLongMessage(msg.content);
  const id = escapeHtml(msg.id);
  let html = `<div class="message${compact ? ' msg-continued' : ''}" data-msg-id="${id}">`;
  if (compact) {
    html += `<div class="msg-gutter"><span class="msg-time-hint">${escapeHtml(timeStr(msg.created_at))}</span></div>`;
  } else {
    html += avatarHtml(name, { cls: 'msg-avatar', attrs: `data-user-id="${escapeHtml(msg.user_id)}"` });
  }
  html += '<div class="msg-body">';
  if (!compact) {
    html += `<div class="msg-header"><span class="msg-author" data-user-id="${escapeHtml(msg.user_id)}">${escapeHtml(name)}</span>`
      + `<span class="msg-timestamp">${escapeHtml(timeStr(msg.created_at))}</span></div>`;
  }
  html += `<div class="msg-text${long ? ' msg-text-truncated' : ''}"></div>`;
  if (long) html += '<button type="button" class="msg-show-more">Show more</button>';
  html += attachmentsHtml(msg) + reactionsHtml(msg) + (thread ? '' : threadPreviewHtml(msg));
  html += `</div>${actionBarHtml(msg, { thread })}</div>`;
  return html;
}

// ----- Rendering ---------------------------------------------------------------

export function fillTexts(root, byId) {
  const boxes = [];
  const msgs = [];
  root.querySelectorAll('.message[data-msg-id]').forEach((row) => {
    const msg = byId.get(row.dataset.msgId);
    const box = row.querySelector('.msg-text');
    if (msg && box) {
      boxes.push(box);
      msgs.push(msg);
    }
  });
  const fragments = messageFragments(msgs);
  boxes.forEach((box, i) => box.replaceChildren(fragments[i]));
}

// One text box drawn again from its message, finished like a new row's
// (diagrams, canvas cards).
export function renderText(box, msg) {
  lostDrawnAsNew();
  const typing = box.contains(document.activeElement);
  box.replaceChildren(messageFragment(msg));
  renderMermaidBlocks(box);
  hooks.hydrateCanvasCards(box);
  // An edit not saved yet keeps its box (and the keyboard) over a redraw.
  hooks.reopenEdits(box, { focus: typing });
}

export function finishRendered(root) {
  renderMermaidBlocks(root);
  hooks.hydrateCanvasCards(root);
  scheduleImagePreviews(root);
  hooks.reopenEdits(root); // an edit not saved yet keeps its box over a redraw
}

function placeholderHtml() {
  const name = state.currentChannel ? state.currentChannel.name : '';
  return `<div class="msg-empty"><p>This is the beginning of #${escapeHtml(name)}</p>`
    + '<p>Send a message to start the conversation.</p></div>';
}

// The window: which messages of the store have rows (list_window.js).
const feedWindow = createListWindow({ size: FEED_WINDOW_ROWS, step: FEED_WINDOW_STEP, slack: FEED_WINDOW_SLACK });
life.onEnd(() => feedWindow.toNewest(0));

// A new element for the rows is a new polite log: only what is added to
// it later is announced (live_feed.js).
function newInner() {
  const inner = document.createElement('div');
  inner.className = 'messages-inner';
  markFeedLog(inner, state.currentChannel?.name);
  return inner;
}

function feedInner(box) {
  let inner = box.querySelector(':scope > .messages-inner');
  if (!inner) {
    inner = newInner();
    box.replaceChildren(inner);
  }
  return inner;
}

// Markup of messages [from, to) of `list`, each with its date divider and
// grouping decided by the message before it in the list (drawn or not),
// without the texts; `byId` holds the messages whose texts go in.
function rangeMarkup(list, from, to) {
  let html = '';
  const byId = new Map();
  for (let i = from; i < to; i += 1) {
    const msg = list[i];
    const prev = i > 0 ? list[i - 1] : null;
    const label = dateStr(msg.created_at);
    const newDay = !prev || dateStr(prev.created_at) !== label;
    if (newDay) html += dividerHtml(label);
    if (isHuddleAnchor(msg)) {
      html += renderHuddleMessage(msg);
    } else {
      html += messageRowHtml(msg, !newDay && isCompact(prev, msg));
      byId.set(String(msg.id), msg);
    }
  }
  return { html, byId };
}

// Everything rows of [from, to) would show: their markup and their texts,
// and the channel's name, which their log carries (live_feed.js).
function rangeSignature({ html, byId }) {
  let texts = '';
  for (const msg of byId.values()) texts += `\u0000${msg.content}`;
  return `${state.currentChannel?.name ?? ''}\u0001${html}${texts}`;
}

function rangeNodes(list, from, to, markup = rangeMarkup(list, from, to)) {
  const { html, byId } = markup;
  const holder = document.createElement('div');
  holder.innerHTML = html;
  fillTexts(holder, byId);
  const fragment = document.createDocumentFragment();
  fragment.append(...holder.childNodes);
  return fragment;
}

// The rows of one message (with its divider) leave the older or newer end.
function dropOldest(inner, count) {
  for (let i = 0; i < count; i += 1) {
    for (;;) {
      const node = inner.firstElementChild;
      if (!node || node.classList.contains('msg-pending')) return;
      node.remove();
      if (node.hasAttribute('data-msg-id')) break;
    }
  }
}

function dropNewest(inner, count) {
  // Pending rows (the outbox's) show only while the window reaches the newest end.
  if (count > 0) inner.querySelectorAll(':scope > .msg-pending').forEach((row) => row.remove());
  for (let i = 0; i < count; i += 1) {
    const node = inner.lastElementChild;
    if (!node) return;
    node.remove();
    const before = inner.lastElementChild;
    if (before && before.classList.contains('msg-date-divider')) before.remove();
  }
}

// Rows drawn as the reader scrolls are history, not arrivals: the rows move
// into a new log with them, so a screen reader does not read them out. The
// focused row keeps the focus.
function intoNewLog(inner, mutate) {
  const focused = inner.contains(document.activeElement) ? document.activeElement : null;
  const next = newInner();
  next.append(...inner.childNodes);
  mutate(next);
  inner.replaceWith(next);
  if (focused && focused.isConnected) focused.focus({ preventScroll: true });
  return next;
}

// Mutates the rows while the row at the top of the screen stays where it
// is (the browser's own scroll anchoring is off for the feed).
function keepingPlace(box, inner, mutate) {
  const top = box.getBoundingClientRect().top;
  let anchor = null;
  for (const node of inner.children) {
    if (node.getBoundingClientRect().bottom > top) {
      anchor = node;
      break;
    }
  }
  const before = anchor ? anchor.getBoundingClientRect().top : 0;
  mutate();
  if (anchor && anchor.isConnected) box.scrollTop += anchor.getBoundingClientRect().top - before;
  seenDistance = null;
}

// The rows that will be on screen at the newest end are laid out in the
// first pass (see FEED_FIRST_SCREEN_ROWS); marks of an earlier render of
// the same rows go.
function markFirstScreen(inner) {
  inner.querySelectorAll(':scope > [data-first-screen]').forEach((row) => row.removeAttribute('data-first-screen'));
  let left = FEED_FIRST_SCREEN_ROWS;
  for (let node = inner.lastElementChild; node && left > 0; node = node.previousElementSibling) {
    if (!node.classList.contains('message')) continue;
    node.dataset.firstScreen = '';
    left -= 1;
  }
}

// ----- The channels left last ------------------------------------------------------------
// Their rows are kept, detached, with everything they show: coming back to
// one while that is still what its newest messages show puts them back,
// without parsing, highlighting and sanitizing them again. Two are kept, so
// that going back and forth between two channels finds the other one.
const PARKED_CHANNELS = 2;
const parked = new Map(); // channelId -> { inner, from, to, signature }
// The channel whose rows are drawn as drawing their window anew would draw
// them, or null: set by a full render at the newest end, kept by new rows
// and by the row updates that redraw a part the way a full render does,
// lost by the changes that do not (a removed row, an edited text, "Show
// more").
let drawnAsNewFor = null;
life.onEnd(() => {
  parked.clear();
  drawnAsNewFor = null;
});

function lostDrawnAsNew() {
  drawnAsNewFor = null;
}

// The viewed channel is being left (before its store is emptied).
export function parkFeed() {
  const box = container();
  const inner = box?.querySelector(':scope > .messages-inner');
  const list = feedStore.list;
  const channelId = state.currentChannel?.id;
  if (!inner || !channelId || drawnAsNewFor !== channelId) return;
  // The rows drawn are the window's, and the window is the store's newest.
  if (list.length === 0 || feedWindow.end !== list.length) return;
  // Rows being edited or with a live call card are drawn anew.
  if (inner.querySelector('.msg-edit-box, .huddle-card')) return;
  const { start: from, end: to } = feedWindow;
  inner.querySelectorAll('.msg-highlight').forEach((row) => row.classList.remove('msg-highlight'));
  parked.delete(channelId);
  parked.set(channelId, { inner, from, to, signature: rangeSignature(rangeMarkup(list, from, to)) });
  while (parked.size > PARKED_CHANNELS) parked.delete(parked.keys().next().value);
}

// Draws the window's messages anew; `scroll` puts the newest end on screen.
function renderWindow(box, { scroll = true } = {}) {
  const list = feedStore.list;
  // Read before the new rows go in: afterwards it would make the browser
  // style them all at once just to answer.
  readFeedDirection(box);
  const { start, end } = feedWindow;
  const markup = rangeMarkup(list, start, end);
  const channelId = state.currentChannel?.id;
  const back = parked.get(channelId);
  parked.delete(channelId);
  let inner;
  let reused = false;
  if (scroll && back && back.from === start && back.to === end
      && back.signature === rangeSignature(markup)) {
    inner = back.inner;
    reused = true;
  } else {
    inner = newInner();
    inner.append(rangeNodes(list, start, end, markup));
  }
  if (scroll) markFirstScreen(inner);
  box.replaceChildren(inner);
  drawnAsNewFor = scroll ? channelId ?? null : null;
  seenDistance = null;
  // HOOK(outbox): pending rows after the real ones, when those reach the newest.
  if (feedWindow.atNewest(list.length)) hooks.renderPendingRows();
  // A reversed column shows its newest end by itself.
  if (scroll && !reversedFeed) box.scrollTop = box.scrollHeight;
  // Rows put back were finished when first drawn (diagrams, cards, previews).
  if (!reused) finishRendered(inner);
}

// The viewed channel's messages are slow to come: the feed says so rather
// than show the rows of the channel left (they stay parked for a return).
export function showFeedLoading() {
  const box = container();
  if (!box) return;
  drawnAsNewFor = null;
  seenDistance = null;
  box.setAttribute('aria-busy', 'true');
  box.innerHTML = '<div class="msg-empty msg-loading"><p>Loading messages...</p></div>';
}

export function renderMessages() {
  const box = container();
  if (!box) return;
  box.removeAttribute('aria-busy');
  feedWindow.toNewest(state.messages.length);
  if (state.messages.length === 0) {
    drawnAsNewFor = null;
    box.innerHTML = placeholderHtml();
    hooks.renderPendingRows(); // HOOK(outbox)
    return;
  }
  renderWindow(box);
}

// The outbox row that the message being added replaces (upsertMainMessage).
let claimedRow = null;

// Draws one message at the newest end; `msg` is already the last of
// `messages`. A window that does not reach the newest end leaves it for
// when the reader gets there; one that does drops its oldest row past the
// limit, and a reader at the newest end stays there. `pendingRow`: the
// outbox row it replaces in place.
export function appendMessageToDOM(msg, pendingRow = claimedRow) {
  claimedRow = null;
  const box = container();
  if (!box) return;
  const list = feedStore.list;
  if (list[list.length - 1] !== msg) {
    pendingRow?.remove();
    return;
  }
  // A reader at the newest end stays there; one reading back is left alone.
  const distance = newRowDistance(box);
  const follow = feedWindow.end === list.length - 1 && distance < NEAR_NEWEST_PX;
  const { show, dropOlder } = feedWindow.added(list.length);
  if (!show) {
    pendingRow?.remove();
    return;
  }
  const inner = feedInner(box);
  const nodes = rangeNodes(list, list.length - 1, list.length);
  const row = nodes.lastElementChild;
  // HOOK(outbox): the real row takes its pending row's place, in one step
  // (no frame without either); other new rows go before the pending ones.
  const place = pendingRow && pendingRow.parentNode === inner ? pendingRow : inner.querySelector(':scope > .msg-pending');
  if (place) place.before(nodes);
  else inner.append(nodes);
  if (pendingRow) pendingRow.remove();
  if (dropOlder > 0) {
    if (follow) dropOldest(inner, dropOlder);
    else keepingPlace(box, inner, () => dropOldest(inner, dropOlder));
  }
  // A reversed column at offset 0 stays at its newest end by itself; writing
  // the offset would cost a layout of the whole feed for every row.
  if (follow && (distance > 0 || !isReversed(box))) scrollToBottom();
  finishRendered(row);
}

// Where the last scroll event found the screen (pixels from the newest end):
// the window grows only in the direction the reader moves, so the offset
// written to keep the place after a move never moves it back.
let lastDistance = null;
life.onEnd(() => { lastDistance = null; });

// The reader came near the older or newer end of the drawn rows.
function extendWindow(box) {
  let inner = box.querySelector(':scope > .messages-inner');
  if (!inner) return;
  const list = feedStore.list;
  const toNewest = distanceFromEnd(box);
  const toOldest = box.scrollHeight - box.clientHeight - toNewest;
  const moved = lastDistance === null ? 0 : toNewest - lastDistance;
  lastDistance = toNewest;
  if (moved > 0 && toOldest < FEED_EDGE_PX && feedWindow.start > 0) {
    const { from, to, dropNewer } = feedWindow.older();
    keepingPlace(box, inner, () => {
      inner = intoNewLog(inner, (next) => {
        next.prepend(rangeNodes(list, from, to));
        dropNewest(next, dropNewer);
      });
    });
    finishRendered(inner);
    lastDistance = distanceFromEnd(box);
  } else if (moved < 0 && toNewest < FEED_EDGE_PX && !feedWindow.atNewest(list.length)) {
    const { from, to, dropOlder } = feedWindow.newer(list.length);
    keepingPlace(box, inner, () => {
      inner = intoNewLog(inner, (next) => {
        next.append(rangeNodes(list, from, to));
        dropOldest(next, dropOlder);
      });
      if (feedWindow.atNewest(list.length)) hooks.renderPendingRows(); // HOOK(outbox)
    });
    finishRendered(inner);
    lastDistance = distanceFromEnd(box);
  }
}

// Puts message `id` of the feed on screen, moving the window to it when it
// has no row, and highlights it; false when the feed does not hold it.
export function revealMessage(id, { highlight = true } = {}) {
  const box = container();
  const list = feedStore.list;
  const index = list.findIndex((m) => m.id === id);
  if (!box || index < 0) return false;
  if (!feedWindow.contains(index)) {
    feedWindow.around(index, list.length);
    renderWindow(box, { scroll: false });
  }
  const row = box.querySelector(`:scope > .messages-inner > [data-msg-id="${CSS.escape(String(id))}"]`);
  if (!row) return false;
  row.scrollIntoView({ block: 'center' });
  seenDistance = null;
  if (highlight) {
    row.classList.remove('msg-highlight');
    void row.offsetWidth; // restart the animation
    row.classList.add('msg-highlight');
  }
  updateScrollButton();
  return true;
}

function onMessageRemoved(id, index) {
  feedWindow.removed(index);
  removeMessageFromDOM(id);
}

// A new pending row of the outbox: on screen at once at the newest end; a
// window away from it comes back with every pending row.
export function showPendingRow(row) {
  const box = container();
  if (!box) return;
  const distance = newRowDistance(box);
  if (feedWindow.atNewest(feedStore.list.length)) {
    feedInner(box).append(row);
    finishRendered(row);
  }
  // As for a new message: a reversed column already at its newest end
  // shows the row without a write (and the layout a write would force).
  if (distance > 0 || !isReversed(box)) scrollToBottom();
}

// ----- Upserts and the read cursor -------------------------------------------------

// Messages a catch-up fetched into `store`. Those after the newest one held
// are added as new rows (`upsert`). Some may belong before it: they were
// posted while the socket was away, and newer ones came live on the new
// socket first. Then the list is drawn anew with each in its place.
// Returns the messages added, oldest first.
function mergeFetched(store, messages, upsert) {
  const list = Array.isArray(messages) ? messages : [];
  const held = store.list;
  const newestHeld = held.length ? held[held.length - 1].id : null;
  const behind = typeof newestHeld === 'number'
    && list.some((m) => m && typeof m.id === 'number' && m.id < newestHeld && !store.get(m.id));
  if (!behind) {
    const sorted = list.filter((m) => m && typeof m.id === 'number').sort((a, b) => a.id - b.id);
    return sorted.filter((m) => upsert(m));
  }
  // HOOK(outbox): their pending rows go; the new render draws the rest.
  for (const m of list) if (m && typeof m.id === 'number' && !store.get(m.id)) hooks.claimPendingRow(m)?.remove();
  return store.mergeInOrder(list);
}

// The newest message a catch-up added to the feed, or null.
export function mergeMainMessages(messages) {
  const added = mergeFetched(feedStore, messages, upsertMainMessage);
  return added.length ? added[added.length - 1] : null;
}

// The replies a catch-up added to the open thread.
export function mergeThreadReplies(replies) {
  return mergeFetched(threadStore, replies, upsertThreadReply);
}

export function upsertMainMessage(msg) {
  if (!msg || msg.id === undefined || msg.id === null || feedStore.get(msg.id)) return false;
  claimedRow = hooks.claimPendingRow(msg); // HOOK(outbox): appendMessageToDOM puts the row in its place
  return feedStore.upsert(msg);
}

export function upsertThreadReply(reply) {
  if (!reply || reply.id === undefined || reply.id === null || threadStore.get(reply.id)) return false;
  hooks.claimPendingRow(reply); // HOOK(outbox): its pending row goes with the re-render
  return threadStore.upsert(reply);
}

// The rows of a message follow a patch of the fields they show.
export function applyPatch(msg, fields) {
  if ('content' in fields) updateMessageContentDOM(msg.id);
  if ('reactions' in fields) updateReactionsDOM(msg.id);
  if ('pinned' in fields) redrawActionBars(msg);
}

// The feed draws what its store holds: the whole list, one new row, one
// row's parts, one row less.
export function initFeedView() {
  life.own(feedStore.subscribe((change) => {
    switch (change.kind) {
      case 'reset': renderMessages(); break;
      case 'add': appendMessageToDOM(change.msg); break;
      case 'patch': applyPatch(change.msg, change.fields); break;
      case 'remove': onMessageRemoved(change.id, change.index); break;
      default: break;
    }
  }));
}

// One read.mark in flight per channel; newer ids that come meanwhile are
// sent as one call when it ends (a busy channel does not cost a call per
// message). The call starts after the frame that shows the new row, so its
// request does not hold that frame up.
const readMarks = new Map();
life.onEnd(() => readMarks.clear());

export function advanceReadCursor(channelId, messageId) {
  if (!state.currentUser || !channelId || !messageId) return;
  const entry = readMarks.get(channelId);
  if (entry) {
    if (messageId > (entry.next || 0)) entry.next = messageId;
    return;
  }
  const current = { next: messageId };
  readMarks.set(channelId, current);
  const send = () => {
    const id = current.next;
    current.next = null;
    if (!id || !state.currentUser) {
      readMarks.delete(channelId);
      return;
    }
    rpc('read.mark', { channel_id: channelId, user_id: state.currentUser.id, last_read_msg: id })
      .catch(() => {})
      .finally(() => {
        if (readMarks.get(channelId) !== current) return; // a new lifetime began
        if (current.next) send();
        else readMarks.delete(channelId);
      });
  };
  life.afterFrame(send);
}

// ----- Scrolling ----------------------------------------------------------------------

// The chat page's feed is a reversed column (offset 0 is the newest end); a
// host's sheet (css/chat.css) runs it top to bottom, with the newest end at
// the bottom of the scroll range. Read from the computed style at each full
// render, not on every row.
let reversedFeed = null;
life.onEnd(() => { reversedFeed = null; });

function readFeedDirection(box) {
  reversedFeed = getComputedStyle(box).flexDirection === 'column-reverse';
}

function isReversed(box) {
  if (reversedFeed === null) readFeedDirection(box);
  return reversedFeed;
}

// A reversed feed's distance from its newest end as last read: new rows and
// the layout they need do not change it (its offsets count from that end),
// only scrolling does, and its scroll events read it again. A new row reads
// this rather than the offset, which would lay out the feed for every row.
// Null when unknown (after a render or a write of the offset).
let seenDistance = null;
life.onEnd(() => { seenDistance = null; });

function newRowDistance(box) {
  if (!isReversed(box)) return distanceFromEnd(box);
  if (seenDistance === null) seenDistance = Math.abs(box.scrollTop);
  return seenDistance;
}

// Pixels between the screen and the newest end of the drawn rows.
function distanceFromEnd(box) {
  if (isReversed(box)) return Math.abs(box.scrollTop);
  return Math.max(0, box.scrollHeight - box.clientHeight - box.scrollTop);
}

// Near the channel's newest message: the window reaches it and the screen is close to it.
export function isNearNewest() {
  const box = container();
  if (!box) return true;
  return feedWindow.atNewest(feedStore.list.length) && distanceFromEnd(box) < NEAR_NEWEST_PX;
}

function updateScrollButton() {
  const btn = $('scroll-bottom-btn');
  if (btn) btn.style.display = isNearNewest() ? 'none' : '';
}

export function scrollToBottom() {
  const box = container();
  if (box) {
    // A window moved away from the newest end comes back to it first.
    if (!feedWindow.atNewest(feedStore.list.length)) renderMessages();
    if (isReversed(box)) {
      // Already there: a write would still lay the feed out first.
      if (seenDistance !== 0) box.scrollTop = 0;
      seenDistance = 0;
    } else {
      box.scrollTop = box.scrollHeight;
    }
  }
  const btn = $('scroll-bottom-btn');
  if (btn) btn.style.display = 'none';
}

export function initScrollTracking() {
  const box = container();
  life.listen(box, 'scroll', () => {
    seenDistance = isReversed(box) ? Math.abs(box.scrollTop) : null;
    updateScrollButton();
    extendWindow(box);
  }, { passive: true });
}

// ----- Targeted updates --------------------------------------------------------------

export function findMessageAnywhere(id) {
  return findMessage(id);
}

function rowsOf(id) {
  return document.querySelectorAll(`.message[data-msg-id="${CSS.escape(String(id))}"]`);
}

export function updateReactionsDOM(id) {
  const msg = findMessageAnywhere(id);
  if (!msg) return;
  rowsOf(id).forEach((row) => {
    const body = row.querySelector('.msg-body');
    if (!body) return;
    body.querySelector('.msg-reactions')?.remove();
    const html = reactionsHtml(msg);
    if (!html) return;
    const anchor = body.querySelector('.msg-attachments') || body.querySelector('.msg-show-more') || body.querySelector('.msg-text');
    if (anchor) anchor.insertAdjacentHTML('afterend', html);
    else body.insertAdjacentHTML('beforeend', html);
  });
}

export function updateMessageContentDOM(id) {
  const msg = findMessageAnywhere(id);
  if (!msg) return;
  lostDrawnAsNew();
  if (isHuddleAnchor(msg)) {
    document.querySelectorAll(`.huddle-card[data-msg-id="${CSS.escape(String(id))}"]`).forEach((card) => {
      card.outerHTML = renderHuddleMessage(msg);
    });
    return;
  }
  rowsOf(id).forEach((row) => {
    const box = row.querySelector('.msg-text');
    if (box) renderText(box, msg);
  });
}

// The pin state of a message, wherever it is shown.
export function updatePinDOM(id, pinned) {
  patchMessage(id, { pinned: !!pinned });
}

function redrawActionBars(msg) {
  rowsOf(msg.id).forEach((row) => {
    const inThread = !!row.closest('#thread-messages');
    row.querySelector('.msg-actions')?.remove();
    row.insertAdjacentHTML('beforeend', actionBarHtml(msg, { thread: inThread }));
  });
}

export function updateThreadCountBadge(parentId) {
  const count = state.threadCounts[parentId] || 0;
  const row = container()?.querySelector(`.message[data-msg-id="${CSS.escape(String(parentId))}"]`);
  if (!row) return;
  const preview = row.querySelector('.msg-thread-preview');
  if (count <= 0) {
    preview?.remove();
    return;
  }
  if (preview) {
    const label = preview.querySelector('.thread-reply-count');
    if (label) label.textContent = replyLabel(count);
    return;
  }
  const msg = state.messages.find((m) => m.id === parentId);
  row.querySelector('.msg-body')?.insertAdjacentHTML('beforeend', threadPreviewHtml(msg || { id: parentId }));
}

export function removeMessageFromDOM(id) {
  lostDrawnAsNew();
  rowsOf(id).forEach((row) => row.remove());
  document.querySelectorAll(`.huddle-card[data-msg-id="${CSS.escape(String(id))}"]`).forEach((c) => c.remove());
}

// ----- Attachments -----------------------------------------------------------------------

function scheduleImagePreviews(root) {
  if (!root.querySelector || !root.querySelector('.msg-attachment-image img')) return;
  life.later(() => {
    root.querySelectorAll('.msg-attachment-image img').forEach((img) => {
      if (img.getAttribute('src')) return;
      const id = Number(img.id.replace('att-img-', ''));
      rpc('attachment.get', { id, include_data: true })
        .then((att) => {
          if (!att || !att.data) return;
          img.src = `data:${att.mime_type || 'image/png'};base64,${att.data}`;
          img.style.display = '';
        })
        .catch((err) => console.warn('attachment preview failed:', err));
    });
  }, IMAGE_PREVIEW_DELAY_MS);
}

// ----- Row clicks (one delegated listener) ----------------------------------------------

function toggleTruncation(btn) {
  const box = btn.previousElementSibling;
  if (!box) return;
  const truncated = box.classList.toggle('msg-text-truncated');
  lostDrawnAsNew();
  btn.textContent = truncated ? 'Show more' : 'Show less';
}

// Clicks inside a row: show more, thread preview, reaction chips, attachments,
// the action bar. Ids come from data attributes only.
export function handleRowClick(event) {
  const target = event.target;
  const showMore = target.closest('.msg-show-more');
  if (showMore) {
    toggleTruncation(showMore);
    return;
  }
  const row = target.closest('.message[data-msg-id]');
  const msgId = row ? Number(row.dataset.msgId) : null;
  const preview = target.closest('.msg-thread-preview');
  if (preview) {
    hooks.openThread(Number(preview.dataset.threadId));
    return;
  }
  const chip = target.closest('.msg-reaction');
  if (chip && msgId !== null) {
    hooks.toggleReaction(msgId, chip.dataset.emoji);
    return;
  }
  const att = target.closest('[data-att-id]');
  if (att) {
    event.preventDefault();
    hooks.downloadAttachment(Number(att.dataset.attId), att.dataset.attName);
    return;
  }
  const action = target.closest('.msg-action-btn');
  if (action && msgId !== null) {
    const msg = findMessageAnywhere(msgId);
    switch (action.dataset.action) {
      case 'react': hooks.showEmojiPickerForMsg(msgId, event); break;
      case 'thread': hooks.openThread(msgId); break;
      case 'pin': hooks.togglePin(msgId, !!(msg && msg.pinned)); break;
      case 'edit': hooks.editMessage(msgId); break;
      case 'delete': hooks.deleteMessage(msgId); break;
      default: break;
    }
  }
}
