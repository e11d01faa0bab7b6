// Display rules shared by the feed, the sidebar and the panels. Pure: no DOM.

// White initials on each reach WCAG AA (4.5:1).
export const AVATAR_PALETTE = [
  '#e22e1c', '#b56015', '#8e7308', '#1f874b', '#12856f', '#217cba', '#9b59b6', '#e6175d',
  '#008293', '#df3600', '#795548', '#5e7b88', '#3a863d', '#ac6600', '#673ab7',
];

export const GROUPING_WINDOW_MS = 300000;
export const LONG_MESSAGE_CHARS = 600;
export const LONG_MESSAGE_LINES = 10;
export const UNREAD_CAP = 99;

// h = h * 31 + code in 32-bit integers, then the palette entry at |h| mod 15.
export function userColor(name) {
  const text = String(name ?? '');
  let h = 0;
  for (let i = 0; i < text.length; i += 1) {
    h = ((h << 5) - h + text.charCodeAt(i)) | 0;
  }
  return AVATAR_PALETTE[Math.abs(h) % AVATAR_PALETTE.length];
}

export function initials(name) {
  if (!name) return '?';
  const text = String(name)
    .split(' ')
    .map((piece) => piece.charAt(0))
    .join('')
    .toUpperCase()
    .slice(0, 2);
  return text || '?';
}

export function parseTime(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Today", "Yesterday", or the locale date with weekday, month and day.
export function dateStr(text, now = new Date()) {
  const d = parseTime(text);
  if (!d) return '';
  if (sameDay(d, now)) return 'Today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return 'Yesterday';
  return localFormat('date', { weekday: 'long', month: 'long', day: 'numeric' }).format(d);
}

export function timeStr(text) {
  const d = parseTime(text);
  if (!d) return '';
  return localFormat('time', { hour: 'numeric', minute: '2-digit' }).format(d);
}

// toLocale*String builds a new formatter on every call, which is most of a
// row's drawing time; the same formats, built once per page.
const formats = new Map();
function localFormat(name, options) {
  let format = formats.get(name);
  if (!format) {
    format = new Intl.DateTimeFormat(undefined, options);
    formats.set(name, format);
  }
  return format;
}

export function isHuddleAnchor(msg) {
  return !!msg && (msg.kind === 'huddle_start' || msg.kind === 'huddle_ended');
}

// Same author as the previous message, less than five minutes later, and no
// divider or huddle card between them.
export function isCompact(prev, msg) {
  if (!prev || !msg || isHuddleAnchor(prev) || isHuddleAnchor(msg)) return false;
  if (prev.user_id !== msg.user_id) return false;
  const a = parseTime(prev.created_at);
  const b = parseTime(msg.created_at);
  if (!a || !b) return false;
  const gap = b.getTime() - a.getTime();
  return gap >= 0 && gap < GROUPING_WINDOW_MS;
}

export function isLongMessage(content) {
  const text = String(content ?? '');
  return text.length > LONG_MESSAGE_CHARS || text.split('\n').length > LONG_MESSAGE_LINES;
}

// Text of an unread badge, or '' for no badge.
export function unreadLabel(count) {
  const n = Number(count) || 0;
  if (n <= 0) return '';
  return n > UNREAD_CAP ? `${UNREAD_CAP}+` : String(n);
}

export function replyLabel(count) {
  return `${count} ${count === 1 ? 'reply' : 'replies'}`;
}

// The typing line for a map of user id to name.
export function typingLine(names) {
  const list = Object.values(names);
  if (list.length === 0) return '';
  if (list.length === 1) return `${list[0]} is typing...`;
  return `${list.join(', ')} are typing...`;
}

// "0 B", "512 B", "1.5 KB", "2 MB": the largest unit the size reaches, one decimal at most.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const i = Math.min(Math.floor(Math.log(n) / Math.log(1024)), units.length - 1);
  const value = Math.round((n / 1024 ** i) * 10) / 10;
  return `${String(value).replace(/\.0$/, '')} ${units[i]}`;
}

// Reactions grouped by emoji in order of first appearance.
export function groupReactions(reactions, userId) {
  const groups = new Map();
  for (const r of Array.isArray(reactions) ? reactions : []) {
    if (!r || !r.emoji) continue;
    let g = groups.get(r.emoji);
    if (!g) {
      g = { emoji: r.emoji, count: 0, mine: false };
      groups.set(r.emoji, g);
    }
    g.count += 1;
    if (r.user_id === userId) g.mine = true;
  }
  return [...groups.values()];
}
