// The one registry of late-bound functions: modules low in the import
// order (the feed, routes, start-up, the socket's dispatcher) call upper
// ones (threads, editing, panels) through it without importing them, which
// would close an import cycle. index.js fills every entry before init();
// until then each is a harmless default.
const noop = () => {};
const none = async () => {};

export const hooks = {
  // Threads and message actions.
  openThread: noop,
  closeThread: noop,
  renderThread: noop,
  editMessage: noop,
  reopenEdits: noop,
  deleteMessage: noop,
  copyMessageText: noop,
  togglePin: noop,
  toggleReaction: noop,
  showEmojiPickerForMsg: noop,
  downloadAttachment: noop,
  refreshPinnedList: noop,
  mentionKey: () => false,
  // Side panels.
  hydrateCanvasCards: noop,
  loadCanvases: none,
  showMembersPanel: noop,
  isOwnLeave: () => false,
  refreshChannelHuddleIndicator: noop,
  handleHuddleEvent: noop,
  joinHuddleFromSidebar: noop,
  pollNotifications: none,
  maybeShowMentionNotification: noop,
  maybeRequestNotificationPermission: noop,
  // The socket: a feed fetched at a given time has been drawn.
  feedLoaded: noop,
  // The outbox (outbox.js): pending rows and their sending.
  claimPendingRow: () => null,
  renderPendingRows() {},
  renderPendingThreadRows() {},
  outboxOnline() {},
};
