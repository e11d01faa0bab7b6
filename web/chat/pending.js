// Message actions and side panels that are not built yet: each global exists
// and does nothing harmful, so the page's markup never throws.

import { showToast } from './toast.js';

const noop = () => {};

export const pendingGlobals = {
  showCreateChannelModal: noop,
  createChannel: noop,
  showNewDmModal: noop,
  showMembersPanel: noop,
  startDm: noop,
  pickDmUser: noop,
  showNotifications: noop,
  showChannelDetailsPanel: noop,
  showAddPeopleModal: noop,
  leaveChannel: noop,
  showUserProfilePopover: noop,
  browseChannels: noop,
  createCanvas: noop,
  showCanvasPicker: noop,
  hideCanvasPicker: noop,
  filterCanvasPicker: noop,
  dmSearchKey: noop,
  filterDmUsers: noop,
  setDmAcActive: noop,
  toggleHuddle: () => {
    if (typeof window.HuddleManager === 'undefined') showToast('Huddle feature not loaded', 'error');
  },
  joinHuddleFromSidebar: noop,
  huddleLeave: noop,
  huddleToggleMute: noop,
  initHuddleUI: noop,
  refreshChannelHuddleIndicator: noop,
};

// Document-level behaviours of the pending features (context menu, mention
// autocomplete): nothing yet.
export function installPendingFeatures() {}
