// Message actions and side panels that are not built yet: each global exists
// and does nothing harmful, so the page's markup never throws.

import { showToast } from './toast.js';

const noop = () => {};

export const pendingGlobals = {
  toggleReaction: noop,
  openThread: noop,
  closeThread: noop,
  sendThreadReply: noop,
  handleThreadKey: noop,
  toggleThreadParent: noop,
  showCreateChannelModal: noop,
  createChannel: noop,
  showNewDmModal: noop,
  showMembersPanel: noop,
  showEmojiPickerForMsg: noop,
  toggleEmojiPicker: noop,
  filterEmojis: noop,
  pickEmoji: noop,
  addReaction: noop,
  showAttachmentPicker: noop,
  removePendingAttachment: noop,
  removeThreadPendingAttachment: noop,
  downloadAttachment: noop,
  editMessage: noop,
  deleteMessage: noop,
  copyMessageText: noop,
  showKeyboardShortcuts: noop,
  startDm: noop,
  insertMention: noop,
  closeContextMenu: noop,
  pickDmUser: noop,
  showSearchModal: noop,
  showNotifications: noop,
  togglePin: noop,
  showPinnedMessages: noop,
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
