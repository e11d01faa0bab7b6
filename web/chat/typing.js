// The "is typing..." line of the viewed channel.

import { $ } from './dom.js';
import { typingLine } from './format.js';
import { REMOTE_TYPING_EXPIRY_MS } from './realtime_rules.js';
import { state } from './state.js';
import { life } from './lifetime.js';

// Expiry timers of the remote typers: user id to cancel function.
const expiries = new Map();

export function renderTypingLine() {
  const el = $('typing-indicator');
  if (el) el.textContent = typingLine(state.typingUsers);
}

function forget(userId) {
  expiries.get(userId)?.();
  expiries.delete(userId);
  delete state.typingUsers[userId];
}

export function remoteTypingStart(userId, userName) {
  expiries.get(userId)?.();
  state.typingUsers[userId] = userName || 'Someone';
  expiries.set(userId, life.later(() => {
    expiries.delete(userId);
    forget(userId);
    renderTypingLine();
  }, REMOTE_TYPING_EXPIRY_MS));
  renderTypingLine();
}

export function remoteTypingStop(userId) {
  forget(userId);
  renderTypingLine();
}

// Cancels every expiry timer and empties the line.
export function clearTypingLine() {
  for (const cancel of expiries.values()) cancel();
  expiries.clear();
  state.typingUsers = {};
  renderTypingLine();
}

life.onEnd(() => expiries.clear());
