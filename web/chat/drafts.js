// Unsent text of the main composer, kept per user and channel in browser
// storage so that it survives channel switches and reloads.

const PREFIX = 'olve-cordyl-draft-';

function key(userId, channelId) {
  return `${PREFIX}${userId}-${channelId}`;
}

export function loadDraft(userId, channelId) {
  try {
    return localStorage.getItem(key(userId, channelId)) || '';
  } catch {
    return '';
  }
}

export function saveDraft(userId, channelId, text) {
  try {
    if (text && text.trim()) localStorage.setItem(key(userId, channelId), text);
    else localStorage.removeItem(key(userId, channelId));
  } catch {
    // storage full or refused: the text stays in the composer
  }
}
