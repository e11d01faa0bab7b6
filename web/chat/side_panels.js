// The side panels' entry: the hooks that the feed, start-up and the socket
// call, the window globals of the panels, and their one-time listeners.

import {
  createCanvas, filterCanvasPicker, hideCanvasPicker, hydrateCanvasCards, listenForCanvasChanges, loadCanvases,
  openCanvas, showCanvasPicker,
} from './canvases.js';
import {
  browseChannels, createChannel, isOwnLeave, leaveChannel, showAddPeopleModal, showChannelDetailsPanel,
  showCreateChannelModal, showMembersPanel,
} from './channel_admin.js';
import { dmSearchKey, filterDmUsers, pickDmUser, setDmAcActive, showNewDmModal, startDm } from './dms.js';
import {
  handleHuddleEvent, huddleLeave, huddleToggleMute, initHuddleCardClicks, initHuddleUI, joinHuddleFromSidebar,
  refreshChannelHuddleIndicator, toggleHuddle,
} from './huddles.js';
import {
  maybeRequestNotificationPermission, maybeShowMentionNotification, pollNotifications, showNotifications,
} from './notifications.js';
import { initProfileClicks, showUserProfilePopover } from './profile.js';

// What the lower modules call through the registry (index.js installs it).
export const sidePanelHooks = {
  loadCanvases,
  hydrateCanvasCards,
  pollNotifications,
  maybeShowMentionNotification,
  maybeRequestNotificationPermission,
  refreshChannelHuddleIndicator,
  handleHuddleEvent,
  isOwnLeave,
  showMembersPanel,
  joinHuddleFromSidebar,
};

export const sidePanelGlobals = {
  createCanvas,
  openCanvas,
  showCanvasPicker,
  hideCanvasPicker,
  filterCanvasPicker,
  showCreateChannelModal,
  createChannel,
  browseChannels,
  showChannelDetailsPanel,
  showMembersPanel,
  showAddPeopleModal,
  leaveChannel,
  showNewDmModal,
  filterDmUsers,
  setDmAcActive,
  dmSearchKey,
  pickDmUser,
  startDm,
  showNotifications,
  showUserProfilePopover,
  toggleHuddle,
  joinHuddleFromSidebar,
  huddleLeave,
  huddleToggleMute,
  initHuddleUI,
  refreshChannelHuddleIndicator,
  hydrateCanvasCards,
  pollNotifications,
};

export function initSidePanels() {
  listenForCanvasChanges();
  initProfileClicks();
  initHuddleCardClicks();
}
