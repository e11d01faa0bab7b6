// URL checks used by the canvas page: recognising links to other objects of
// the chat service, and deciding which image sources may be shown.

const CANVAS_PATH = /\/canvas\/(\d+)(?:[/?#]|$)/;
const CHANNEL_MESSAGE_PATH = /\/channels?\/(\d+)\/messages?\/(\d+)(?:[/?#]|$)/;
const ARCHIVES_PATH = /\/archives\/(\d+)\/(\d+)(?:[/?#]|$)/;
const ATTACHMENT_PATH = /\/api\/attachment\/\d+$/;

function pageOrigin() {
  return globalThis.location.origin;
}

// Resolves `text` against the page's origin; null when it does not parse.
function resolve(text) {
  try {
    return new URL(text, pageOrigin());
  } catch {
    return null;
  }
}

// Recognises a same-origin link to a canvas or to a channel message.
// Returns { kind, refId, channelId } or null.
export function parseInternalUrl(url) {
  if (typeof url !== 'string' && !(url instanceof URL)) return null;
  const parsed = resolve(url);
  if (parsed === null || parsed.origin !== pageOrigin()) return null;
  const path = parsed.pathname;

  const canvas = CANVAS_PATH.exec(path);
  if (canvas) {
    return { kind: 'canvas', refId: Number.parseInt(canvas[1], 10), channelId: 0 };
  }
  const message = CHANNEL_MESSAGE_PATH.exec(path) || ARCHIVES_PATH.exec(path);
  if (message) {
    return {
      kind: 'message',
      refId: Number.parseInt(message[2], 10),
      channelId: Number.parseInt(message[1], 10),
    };
  }
  return null;
}

// Images may come from blob: URLs (local pastes and drops) or from the
// service's own attachment route; nothing else is shown.
export function isAllowedImageSrc(src) {
  if (typeof src !== 'string') return false;
  if (src.startsWith('blob:')) return true;
  const parsed = resolve(src);
  if (parsed === null || parsed.origin !== pageOrigin()) return false;
  return ATTACHMENT_PATH.test(parsed.pathname);
}
