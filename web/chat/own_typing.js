// The user's own typing signals on the page's socket: a start when typing
// begins, a stop after a pause or a send.

import { OWN_TYPING_IDLE_MS } from './realtime_rules.js';
import { state } from './state.js';
import { life } from './lifetime.js';

const isOpen = (ws) => ws && ws.readyState === WebSocket.OPEN;

function send(frame) {
  if (isOpen(state.ws)) state.ws.send(JSON.stringify(frame));
}

export function notifyTyping() {
  if (!isOpen(state.ws) || !state.currentUser || !state.currentChannel) return;
  if (state.typingTimeout === null) {
    send({
      type: 'typing.start',
      channel_id: state.currentChannel.id,
      user_id: state.currentUser.id,
      user_name: state.currentUser.name,
    });
  }
  if (state.typingTimeout) state.typingTimeout();
  const channelId = state.currentChannel.id;
  state.typingTimeout = life.later(() => {
    state.typingTimeout = null;
    if (isOpen(state.ws) && state.currentChannel) {
      send({ type: 'typing.stop', channel_id: channelId, user_id: state.currentUser.id });
    }
  }, OWN_TYPING_IDLE_MS);
}

// After a send: the typing signal ends at once.
export function stopOwnTyping() {
  if (state.typingTimeout !== null) {
    state.typingTimeout();
    state.typingTimeout = null;
  }
  if (isOpen(state.ws) && state.currentChannel && state.currentUser) {
    send({ type: 'typing.stop', channel_id: state.currentChannel.id, user_id: state.currentUser.id });
  }
}
