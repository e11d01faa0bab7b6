// The "is typing..." line of the viewed channel.

import { $ } from './dom.js';
import { typingLine } from './format.js';
import { REMOTE_TYPING_EXPIRY_MS } from './realtime_rules.js';
import { state } from './state.js';

const TIMER_PREFIX = '_timeout_';

function typerNames() {
  const names = {};
  for (const [key, value] of Object.entries(state.typingUsers)) {
    if (!key.startsWith(TIMER_PREFIX)) names[key] = value;
  }
  return names;
}

export function renderTypingLine() {
  const el = $('typing-indicator');
  if (el) el.textContent = typingLine(typerNames());
}

export function remoteTypingStart(userId, userName) {
  state.typingUsers[userId] = userName || 'Someone';
  clearTimeout(state.typingUsers[TIMER_PREFIX + userId]);
  state.typingUsers[TIMER_PREFIX + userId] = setTimeout(() => {
    delete state.typingUsers[userId];
    delete state.typingUsers[TIMER_PREFIX + userId];
    renderTypingLine();
  }, REMOTE_TYPING_EXPIRY_MS);
  renderTypingLine();
}

export function remoteTypingStop(userId) {
  clearTimeout(state.typingUsers[TIMER_PREFIX + userId]);
  delete state.typingUsers[userId];
  delete state.typingUsers[TIMER_PREFIX + userId];
  renderTypingLine();
}

// Cancels every expiry timer and empties the line.
export function clearTypingLine() {
  for (const [key, value] of Object.entries(state.typingUsers)) {
    if (key.startsWith(TIMER_PREFIX)) clearTimeout(value);
  }
  state.typingUsers = {};
  renderTypingLine();
}
