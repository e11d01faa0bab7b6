// Late-bound functions of the panels (threads, canvases, mentions, huddles),
// so the feed, start-up and the socket can call them without importing those
// modules. Each starts as a harmless default.
export const hooks = {
  renderThread() {},
  hydrateCanvasCards() {},
};

// Filled by the panels as they arrive; defaults keep the page working.
Object.assign(hooks, {
  loadCanvases: async () => {},
  refreshChannelHuddleIndicator() {},
  renderPendingAttachments() {},
  refreshPinnedList() {},
  mentionKey: () => false,
  pollNotifications: async () => {},
  maybeShowMentionNotification() {},
  handleHuddleEvent() {},
  isOwnLeave: () => false,
});
hooks.maybeRequestNotificationPermission = () => {};
