// Message actions that are not built yet: each global exists
// and does nothing harmful, so the page's markup never throws.

const noop = () => {};

export const pendingGlobals = {
  toggleReaction: noop,
  openThread: noop,
  closeThread: noop,
  sendThreadReply: noop,
  handleThreadKey: noop,
  toggleThreadParent: noop,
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
  insertMention: noop,
  closeContextMenu: noop,
  showSearchModal: noop,
  togglePin: noop,
  showPinnedMessages: noop,
};

// Document-level behaviours of the pending features (context menu, mention
// autocomplete): nothing yet.
export function installPendingFeatures() {}
