// The dashboard's state: the current tab, the records shown in the detail
// panels and the last lists loaded. Modules share it by importing it.

export const state = {
  currentTab: 'overview',
  apiDocsLoaded: false,
  currentGroupId: null,
  currentDocId: null,
  currentDoc: null,
  docExpanded: false,
  workspaces: [],
  channels: [],
  users: [],
  messages: [],
  documents: [],
  groups: [],
  // The one channel socket of the messages tab.
  channelSocket: null,
};
