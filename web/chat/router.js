// Following the location hash: the route at sign-in, and back, forward or
// an edited address later (location.js reads and writes it).

import { currentRoute, hashOf, isOwnEcho } from './location.js';
import { hooks } from './hooks.js';
import { state } from './state.js';
import { selectChannel, selectWorkspace } from './channels.js';
import { life } from './lifetime.js';
import { revealMessage } from './feed.js';

const HIGHLIGHT_DELAY_MS = 100;

function scrollToMessageSoon(messageId) {
  life.later(() => revealMessage(messageId), HIGHLIGHT_DELAY_MS);
}

function actOnMessageRoute(route) {
  if (route.kind === 'thread') hooks.openThread(route.messageId);
  else if (route.kind === 'edit') hooks.editMessage(route.messageId);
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
  // The workspace opened the route's channel; another one viewed by now was
  // chosen by the reader meanwhile, and stays.
  if (!state.currentChannel) await selectChannel(route.channelId);
  if (state.currentChannel && state.currentChannel.id === route.channelId) actOnMessageRoute(route);
}

// Back, forward or an edited address.
async function onHashChange(event) {
  if (isOwnEcho(hashOf(event.newURL)) || !state.currentUser) return;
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
    if (route.messageId !== openThreadId) hooks.openThread(route.messageId);
  } else if (openThreadId !== null) {
    hooks.closeThread();
  }
  if (route.kind === 'edit' || route.kind === 'msg') actOnMessageRoute(route);
}

export function initRouter() {
  life.listen(window, 'hashchange', (event) => {
    onHashChange(event).catch((err) => console.error('route change failed:', err));
  });
}
