// Hash routes: "#/" [workspace id ["/" channel id ["/" (msg|thread|edit) "/" message id]]].
// Pure: no DOM.

const SEGMENTS = new Set(['msg', 'thread', 'edit']);

function toId(piece) {
  if (piece === undefined) return null;
  let text;
  try {
    text = decodeURIComponent(piece);
  } catch {
    return null;
  }
  const n = Number(text);
  return text.trim() !== '' && Number.isFinite(n) ? n : null;
}

// Parses a location hash into { workspaceId, channelId, kind, messageId }
// (each null when absent or unreadable).
export function parseRoute(hash) {
  let text = String(hash || '');
  if (text.startsWith('#')) text = text.slice(1);
  if (text.startsWith('/')) text = text.slice(1);
  const pieces = text.split('/').filter((p) => p !== '');
  const route = { workspaceId: toId(pieces[0]), channelId: toId(pieces[1]), kind: null, messageId: null };
  if (pieces.length >= 4 && SEGMENTS.has(pieces[2])) {
    route.kind = pieces[2];
    route.messageId = toId(pieces[3]);
    if (route.messageId === null) route.kind = null;
  }
  return route;
}

// The hash for a route; missing trailing parts are left out.
export function formatRoute({ workspaceId = null, channelId = null, kind = null, messageId = null } = {}) {
  let hash = '#/';
  if (workspaceId === null || workspaceId === undefined) return hash;
  hash += encodeURIComponent(workspaceId);
  if (channelId === null || channelId === undefined) return hash;
  hash += `/${encodeURIComponent(channelId)}`;
  if (kind && SEGMENTS.has(kind) && messageId !== null && messageId !== undefined) {
    hash += `/${kind}/${encodeURIComponent(messageId)}`;
  }
  return hash;
}
