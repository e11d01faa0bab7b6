// The chat client: CordylChat.init / destroy and the window globals that the
// page's markup, sibling scripts and the huddle manager call.

import { $ } from './dom.js';
import {
  initChannelView, loadChannels, pickWorkspace, refreshMemberCount, selectChannel, toggleWorkspaceSwitcher,
  updateUnreadCounts,
} from './channels.js';
import {
  autoGrow, handleInputKey, initComposer, insertFormat, insertPrefix, saveCurrentDraft, sendMessage, showSentMessage,
} from './composer.js';
import {
  advanceReadCursor, appendMessageToDOM, findMessageAnywhere, handleRowClick, initFeedView, initScrollTracking,
  installFeedStyles,
  removeMessageFromDOM,
  renderMessages, scrollToBottom, updateMessageContentDOM, updatePinDOM, updateReactionsDOM, updateThreadCountBadge,
  upsertMainMessage, upsertThreadReply,
} from './feed.js';
import { escapeHtml } from '../shared/html.js';
import { initials, userColor, dateStr, timeStr } from './format.js';
import { pickUser, startUp } from './identity.js';
import { renderMarkdown, renderMermaidBlocks } from './markdown.js';
import { life } from './lifetime.js';
import { initOutbox, resetOutbox } from './outbox.js';
import { initKeyboardAccess } from './keyboard_access.js';
import { initPhoneSidebar } from './phone_sidebar.js';
import { initRouter } from './router.js';
import { rpc } from './rpc.js';
import { filterChannels, initSidebarListeners, initSidebarView, toggleSection } from './sidebar.js';
import { resetState, state } from './state.js';
import { showToast } from './toast.js';
import {
  addReaction, filterEmojis, initEmojiPicker, pickEmoji, showEmojiPickerForMsg, toggleEmojiPicker, toggleReaction,
} from './reactions.js';
import {
  downloadAttachment, removePendingAttachment, removeThreadPendingAttachment,
  showAttachmentPicker,
} from './attachments.js';
import {
  closeThread, handleThreadKey, initThreads, openThread, renderThread, sendThreadReply, showSentReply,
  toggleThreadParent,
} from './threads.js';
import { copyMessageText, deleteMessage, editMessage, initEditing, reopenEdits } from './editing.js';
import { closeContextMenu, initContextMenu } from './context_menu.js';
import { refreshPinnedList, showPinnedMessages, togglePin } from './pins.js';
import { initMentionAutocomplete, insertMention, mentionKey } from './mention_autocomplete.js';
import { showSearchModal } from './search.js';
import { initKeyboard, showKeyboardShortcuts } from './keyboard.js';
import { initSidePanels, sidePanelGlobals, sidePanelHooks } from './side_panels.js';
import { hooks } from './hooks.js';
import { feedLoaded, initWakeDetection } from './realtime.js';

// The late-bound calls of the lower modules, bound once here.
Object.assign(hooks, {
  ...sidePanelHooks,
  openThread,
  closeThread,
  renderThread,
  editMessage,
  reopenEdits,
  deleteMessage,
  copyMessageText,
  togglePin,
  toggleReaction,
  showEmojiPickerForMsg,
  downloadAttachment,
  refreshPinnedList,
  mentionKey,
  feedLoaded,
});

// Elements the client adds to the document outside the page's own tree.
const FLOATING = '.modal-overlay, .ctx-menu, .notif-dropdown, .user-profile-popover, body > .toast';

let started = false;

function init() {
  if (started) return Promise.resolve();
  started = true;
  installFeedStyles();
  initFeedView();
  initSidebarView();
  initChannelView();
  initScrollTracking();
  life.listen($('messages-container'), 'click', handleRowClick);
  initContextMenu();
  initMentionAutocomplete();
  initEmojiPicker();
  initThreads();
  initEditing();
  initKeyboard();
  initKeyboardAccess();
  initPhoneSidebar();
  initSidePanels();
  initComposer();
  initOutbox({ deliverMain: showSentMessage, deliverThread: showSentReply }); // HOOK(outbox)
  initRouter();
  initWakeDetection();
  initSidebarListeners({
    onSelectChannel: (id) => selectChannel(id).catch((err) => console.error('channel selection failed:', err)),
    onJoinHuddle: (id) => hooks.joinHuddleFromSidebar(id),
  });
  const startedUp = startUp().catch((err) => console.error('start-up failed:', err));
  if (typeof window.HuddleManager !== 'undefined') sidePanelGlobals.initHuddleUI();
  return startedUp;
}

// Back to not started: every listener, timer and the socket stop, module
// state and the state object return to their start values.
function destroy() {
  if (!started) return;
  started = false;
  saveCurrentDraft();
  life.end();
  document.querySelectorAll(FLOATING).forEach((el) => el.remove());
  resetOutbox();
  resetState();
}

window.CordylChat = { init, destroy };

Object.assign(window, {
  ...sidePanelGlobals,
  rpc,
  toggleReaction,
  addReaction,
  showEmojiPickerForMsg,
  toggleEmojiPicker,
  filterEmojis,
  pickEmoji,
  showAttachmentPicker,
  removePendingAttachment,
  removeThreadPendingAttachment,
  downloadAttachment,
  openThread,
  closeThread,
  sendThreadReply,
  handleThreadKey,
  toggleThreadParent,
  editMessage,
  deleteMessage,
  copyMessageText,
  togglePin,
  showPinnedMessages,
  closeContextMenu,
  insertMention,
  showSearchModal,
  showKeyboardShortcuts,
  state,
  sendMessage,
  handleInputKey,
  autoGrow,
  insertFormat,
  insertPrefix,
  scrollToBottom,
  filterChannels: () => filterChannels(),
  toggleSection,
  toggleWorkspaceSwitcher,
  pickWorkspace,
  selectChannel,
  pickUser,
  updateUnreadCounts,
  // Used by sibling scripts and tests.
  showToast,
  escapeHtml,
  renderMarkdown,
  renderMermaidBlocks,
  renderMessages,
  appendMessageToDOM,
  upsertMainMessage,
  upsertThreadReply,
  advanceReadCursor,
  findMessageAnywhere,
  updateReactionsDOM,
  updateMessageContentDOM,
  updatePinDOM,
  updateThreadCountBadge,
  removeMessageFromDOM,
  refreshMemberCount,
  loadChannels,
  userColor,
  initials,
  timeStr,
  dateStr,
});
