// Display rules for counts, times and statuses. Pure: no DOM.

// Seconds of uptime as one short text that carries its unit:
// "59s", "1m", "1h 1m". Anything that is not a non-negative number gives "-".
export function formatUptime(seconds) {
  const s = Number(seconds);
  if (seconds === null || seconds === undefined || seconds === '' || !Number.isFinite(s) || s < 0) return '-';
  const whole = Math.floor(s);
  if (whole < 60) return `${whole}s`;
  if (whole < 3600) return `${Math.floor(whole / 60)}m`;
  return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
}

// A backend time in the browser's local date-time form; the raw text when it
// does not parse, "-" when there is none.
export function formatDateTime(text, locale = undefined) {
  if (text === null || text === undefined || text === '') return '-';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return String(text);
  return date.toLocaleString(locale);
}

// A count from system.metrics: the value, or `missing` when absent.
export function countText(value, missing) {
  return value === null || value === undefined ? missing : String(value);
}

const USER_STATUSES = new Set(['online', 'away', 'dnd', 'offline']);

// The status badge of a user: its text and the class that colours it
// (online green, away yellow, dnd red, anything else grey).
export function userStatusBadge(status) {
  const text = status ? String(status) : 'offline';
  const kind = USER_STATUSES.has(text) ? text : 'offline';
  return { text, className: `status-badge-${kind}` };
}

// The workspaces a group applies to, as one text: null for a global group (no
// workspaces), else the cached names joined by ", " (the id when a name is
// not known).
export function groupWorkspacesText(workspaceIds, workspaces) {
  if (!Array.isArray(workspaceIds) || workspaceIds.length === 0) return null;
  const names = new Map((workspaces || []).map((w) => [String(w.id), w.name]));
  return workspaceIds.map((id) => names.get(String(id)) ?? String(id)).join(', ');
}

// A user in a picker: the name, then the alias in parentheses when set.
export function userOptionText(user) {
  const name = user && user.name ? String(user.name) : String(user?.id ?? '');
  return user && user.alias ? `${name} (${user.alias})` : name;
}
