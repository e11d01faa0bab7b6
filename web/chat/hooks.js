// Late-bound functions of the panels (threads, canvases, mentions, huddles,
// notifications), so the feed, start-up and the socket can call them without
// importing those modules. Each panel replaces its entries as it loads; until
// then each is a harmless default that keeps the page working.
export const hooks = {
  renderThread() {},
  hydrateCanvasCards() {},
  loadCanvases: async () => {},
  refreshChannelHuddleIndicator() {},
  renderPendingAttachments() {},
  refreshPinnedList() {},
  mentionKey: () => false,
  pollNotifications: async () => {},
  maybeShowMentionNotification() {},
  maybeRequestNotificationPermission() {},
  handleHuddleEvent() {},
  isOwnLeave: () => false,
  // The outbox (outbox.js): pending rows and their sending.
  claimPendingRow: () => null,
  renderPendingRows() {},
  renderPendingThreadRows() {},
  outboxOnline() {},
};
