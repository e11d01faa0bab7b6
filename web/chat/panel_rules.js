// Rules of the side panels (canvases, channel dialogs, direct messages,
// mentions, popovers). Pure: no DOM, so node --test can run them.

import { placeAtAnchor, placeAtPointer } from '../shared/placement.js';

export const MENTION_POLL_MS = 300000;
export const HUDDLE_RECONCILE_MS = 30000;
export const NOTIFICATION_BODY_MAX = 200;
export const NOTIF_DROPDOWN_WIDTH = 350;
export const POPOVER_MARGIN = 8;
export const CANVAS_CHANNEL_NAME = 'olve-cordyl-canvas';
export const CANVAS_CHANGED = 'canvas.changed';
export const UNTITLED_CANVAS = 'Untitled canvas';

// A stored time without a zone is UTC; one with a zone keeps it.
export function parseUtc(text) {
  if (text === null || text === undefined || text === '') return null;
  let s = String(text).trim().replace(' ', 'T');
  if (!/(Z|[+-]\d\d:?\d\d)$/i.test(s)) s += 'Z';
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? null : d;
}

// "just now", "5m ago", "3h ago", "2d ago"; '' for an unreadable time.
export function relativeTime(text, now = Date.now()) {
  const d = parseUtc(text);
  if (!d) return '';
  const seconds = Math.floor((now - d.getTime()) / 1000);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

// Lower case, every run of white space one "-"; outer white space dropped.
export function slugChannelName(raw) {
  return String(raw ?? '').trim().toLowerCase().replace(/\s+/g, '-');
}

// The small line under a canvas: creator (other users' canvases only, when
// known) and the relative update time.
export function canvasMetaLine(canvas, { meId, users, now = Date.now() }) {
  const parts = [];
  if (canvas.created_by !== meId && canvas.created_by !== null && canvas.created_by !== undefined) {
    const creator = users.find((u) => u.id === canvas.created_by);
    if (creator && creator.name) parts.push(creator.name);
  }
  const when = relativeTime(canvas.updated_at, now);
  if (when) parts.push(when);
  return parts.join(' · ');
}

export function canvasTitle(canvas) {
  return (canvas && canvas.title) || UNTITLED_CANVAS;
}

export function filterCanvases(canvases, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return canvases.slice();
  return canvases.filter((c) => canvasTitle(c).toLowerCase().includes(q));
}

// The input's value with `text` in place of the selection, and the caret after it.
export function insertAtSelection(value, start, end, text) {
  const a = Math.max(0, Math.min(start ?? value.length, value.length));
  const b = Math.max(a, Math.min(end ?? a, value.length));
  return { value: value.slice(0, a) + text + value.slice(b), caret: a + text.length };
}

// ----- Channels -------------------------------------------------------------------

export const isDirectMessage = (channel) => !!channel && (channel.kind === 'dm' || channel.kind === 'group_dm');

export function plural(count, one, many) {
  return `${count} ${count === 1 ? one : many}`;
}

// The summary line of the details panel.
export function detailsSummary(channel, memberCount) {
  if (channel.kind === 'dm') return 'Direct message';
  const members = plural(memberCount, 'member', 'members');
  if (channel.kind === 'group_dm') return `Group DM · ${members}`;
  return `${channel.is_private ? 'Private' : 'Public'} ${channel.kind || 'channel'} · ${members}`;
}

// What the signed-in user may do in the details panel.
export function detailsRights(channel, memberIds, meId) {
  const member = memberIds.includes(meId);
  const dm = isDirectMessage(channel);
  return {
    member,
    canRemoveOthers: member && !dm && !!channel.is_private,
    canAddAndLeave: member && !dm,
  };
}

// Public channels to offer in the browse dialog.
export function browsableChannels(channels) {
  return channels.filter((c) => c.kind === 'channel' && !c.is_private && !c.is_archived);
}

// ----- Direct messages ---------------------------------------------------------------

// Entries of the "To" list: candidates whose name holds the query.
export function matchCandidates(candidates, query) {
  const q = String(query ?? '').trim().toLowerCase();
  return candidates
    .map((user, index) => ({ user, index }))
    .filter(({ user }) => String(user.name ?? '').toLowerCase().includes(q));
}

export function clampIndex(index, length) {
  if (length <= 0) return 0;
  return Math.max(0, Math.min(index, length - 1));
}

// The name under which a directory user is claimed.
export function claimUsername(user) {
  return user.alias || user.email || user.name;
}

// ----- Mentions -------------------------------------------------------------------

// The facts of a mention for a notification: `data` when it is an object.
export function mentionFacts(mention) {
  const src = mention && mention.data && typeof mention.data === 'object' ? mention.data : (mention || {});
  return {
    id: mention ? mention.id : undefined,
    senderId: src.sender_id,
    channelId: src.channel_id,
    content: src.content,
    messageId: src.message_id,
  };
}

// Mentions of `next` whose ids were not in `previous`; none on the first poll.
export function newMentions(previous, next) {
  if (!Array.isArray(previous)) return [];
  const known = new Set(previous.map((m) => m && m.id));
  return next.filter((m) => m && !known.has(m.id));
}

export function notificationText({ senderName, channelName, content }) {
  const title = `${senderName || 'Someone'}${channelName ? ` in #${channelName}` : ''}`;
  const body = String(content || 'mentioned you').slice(0, NOTIFICATION_BODY_MAX);
  return { title, body };
}

// A desktop notification only while the page is hidden and never for the
// channel on screen in a focused window.
export function mayNotify({ permission, hidden, focused, viewedChannelId, channelId }) {
  if (permission !== 'granted' || !hidden) return false;
  if (focused && !hidden && viewedChannelId !== null && viewedChannelId === channelId) return false;
  return true;
}

// ----- Placement ----------------------------------------------------------------------

// The bell dropdown: under the bell, its right edge on the bell's right edge,
// never past the window's left edge.
export function dropdownPlacement(anchor, width = NOTIF_DROPDOWN_WIDTH, gap = 4) {
  return placeAtAnchor(anchor, { width, height: 0 }, { width: Infinity, height: Infinity },
    { gap, margin: POPOVER_MARGIN, align: 'end' });
}

// A popover under its anchor (above when only there it fits), at least 8 px
// from the left edge and inside the window on the right when it fits.
export function popoverPlacement(anchor, size, viewport, gap = 4) {
  return placeAtAnchor(anchor, size, viewport, { gap, margin: POPOVER_MARGIN });
}

// A menu at the pointer, moved left or up when it would leave the window.
export function menuPlacement(x, y, size, viewport) {
  return placeAtPointer(x, y, size, viewport, POPOVER_MARGIN);
}
