// The location hash as the address of what is on screen.

import { formatRoute, parseRoute } from './routes.js';
import { state } from './state.js';
import { selectChannel, selectWorkspace } from './channels.js';

const HIGHLIGHT_DELAY_MS = 100;
let suppressed = false;

// Sets the hash; the page's own hash change is not acted upon.
export function writeRoute(route) {
  const hash = formatRoute(route);
  if (window.location.hash === hash) return;
  suppressed = true;
  window.location.hash = hash;
  setTimeout(() => { suppressed = false; }, 0);
}

export function currentRoute() {
  return parseRoute(window.location.hash);
}

function scrollToMessageSoon(messageId) {
  setTimeout(() => {
    const row = document.querySelector(`#messages-container .message[data-msg-id="${CSS.escape(String(messageId))}"]`);
    if (!row) return;
    row.scrollIntoView({ block: 'center' });
    row.classList.remove('msg-highlight');
    void row.offsetWidth; // restart the animation
    row.classList.add('msg-highlight');
  }, HIGHLIGHT_DELAY_MS);
}

function actOnMessageRoute(route) {
  if (route.kind === 'thread') window.openThread?.(route.messageId);
  else if (route.kind === 'edit') window.editMessage?.(route.messageId);
  else if (route.kind === 'msg') scrollToMessageSoon(route.messageId);
}

// At sign-in: the route's workspace, channel and message, falling back to the
// first workspace.
export async function followRoute(route) {
  const workspace = state.workspaces.find((w) => w.id === route.workspaceId);
  if (!workspace) {
    if (state.workspaces.length > 0) await selectWorkspace(state.workspaces[0]);
    return;
  }
  const channelKnown = route.channelId !== null;
  await selectWorkspace(workspace, { preferredChannelId: channelKnown ? route.channelId : null });
  if (!channelKnown || !state.channels.some((c) => c.id === route.channelId)) return;
  if (!state.currentChannel || state.currentChannel.id !== route.channelId) await selectChannel(route.channelId);
  actOnMessageRoute(route);
}

// Back, forward or an edited address.
async function onHashChange() {
  if (suppressed || !state.currentUser) return;
  const route = currentRoute();
  if (route.workspaceId !== null && (!state.currentWorkspace || route.workspaceId !== state.currentWorkspace.id)) {
    const workspace = state.workspaces.find((w) => w.id === route.workspaceId);
    if (workspace) await selectWorkspace(workspace, { preferredChannelId: route.channelId });
  }
  if (route.channelId !== null && (!state.currentChannel || route.channelId !== state.currentChannel.id)
      && state.channels.some((c) => c.id === route.channelId)) {
    await selectChannel(route.channelId);
  }
  const openThreadId = state.threadParent ? state.threadParent.id : null;
  if (route.kind === 'thread') {
    if (route.messageId !== openThreadId) window.openThread?.(route.messageId);
  } else if (openThreadId !== null) {
    window.closeThread?.();
  }
  if (route.kind === 'edit' || route.kind === 'msg') actOnMessageRoute(route);
}

let listening = false;
export function initRouter() {
  if (listening) return;
  listening = true;
  window.addEventListener('hashchange', () => {
    onHashChange().catch((err) => console.error('route change failed:', err));
  });
}
