// Unsent text of the main composer, kept per user and channel in browser
// storage so that it survives channel switches and reloads; the thread
// composer's the same way per user and thread.

const PREFIX = 'olve-cordyl-draft-';

function key(userId, channelId) {
  return `${PREFIX}${userId}-${channelId}`;
}

function threadKey(userId, threadId) {
  return `${PREFIX}${userId}-thread-${threadId}`;
}

function load(storageKey) {
  try {
    return localStorage.getItem(storageKey) || '';
  } catch {
    return '';
  }
}

function save(storageKey, text) {
  try {
    if (text && text.trim()) localStorage.setItem(storageKey, text);
    else localStorage.removeItem(storageKey);
  } catch {
    // storage full or refused: the text stays in the composer
  }
}

export const loadDraft = (userId, channelId) => load(key(userId, channelId));
export const saveDraft = (userId, channelId, text) => save(key(userId, channelId), text);
export const loadThreadDraft = (userId, threadId) => load(threadKey(userId, threadId));
export const saveThreadDraft = (userId, threadId, text) => save(threadKey(userId, threadId), text);
