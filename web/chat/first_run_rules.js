// Validation of the first-run setup form. Pure: no DOM.

export const NAME_LIMIT = 80;
export const CHANNEL_HINT = 'Lowercase letters, digits, "-" and "_". Must start with a letter or digit.';
const CHANNEL_RE = /^[a-z0-9][a-z0-9_-]*$/;

// An error text, or '' when valid.
export function workspaceNameError(value) {
  const text = String(value ?? '').trim();
  if (!text) return 'Workspace name is required.';
  if (text.length > NAME_LIMIT) return `Max ${NAME_LIMIT} characters.`;
  return '';
}

export function channelNameError(value) {
  const text = String(value ?? '').trim();
  if (!text) return 'Channel name is required.';
  if (text.length > NAME_LIMIT) return `Max ${NAME_LIMIT} characters.`;
  if (!CHANNEL_RE.test(text)) return 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.';
  return '';
}
