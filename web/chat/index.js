// The chat client: CordylChat.init / destroy and the window globals that the
// page's markup, sibling scripts and the huddle manager call.

import { $ } from './dom.js';
import {
  loadChannels, pickWorkspace, refreshMemberCount, selectChannel, toggleWorkspaceSwitcher, updateUnreadCounts,
} from './channels.js';
import {
  autoGrow, forgetDraftChannel, handleInputKey, initComposer, insertFormat, insertPrefix, sendMessage, showSentMessage,
} from './composer.js';
import {
  advanceReadCursor, appendMessageToDOM, findMessageAnywhere, handleRowClick, initScrollTracking, installFeedStyles,
  removeMessageFromDOM,
  renderMessages, scrollToBottom, updateMessageContentDOM, updatePinDOM, updateReactionsDOM, updateThreadCountBadge,
  upsertMainMessage, upsertThreadReply,
} from './feed.js';
import { escapeHtml } from '../shared/html.js';
import { initials, userColor, dateStr, timeStr } from './format.js';
import { pickUser, startUp } from './identity.js';
import { renderMarkdown, renderMermaidBlocks } from './markdown.js';
import { closeWebSocket, initWakeDetection, resetRealtime } from './realtime.js';
import { initOutbox, resetOutbox } from './outbox.js';
import { initRouter } from './router.js';
import { rpc } from './rpc.js';
import { filterChannels, initSidebarListeners, toggleSection } from './sidebar.js';
import { resetState, state } from './state.js';
import { clearTypingLine } from './typing.js';
import { showToast } from './toast.js';
import {
  addReaction, filterEmojis, initEmojiPicker, pickEmoji, showEmojiPickerForMsg, toggleEmojiPicker, toggleReaction,
} from './reactions.js';
import {
  downloadAttachment, installAttachmentHooks, removePendingAttachment, removeThreadPendingAttachment,
  showAttachmentPicker,
} from './attachments.js';
import {
  closeThread, handleThreadKey, initThreads, openThread, sendThreadReply, showSentReply, toggleThreadParent,
} from './threads.js';
import { copyMessageText, deleteMessage, editMessage, initEditing } from './editing.js';
import { closeContextMenu, initContextMenu } from './context_menu.js';
import { installPinHooks, showPinnedMessages, togglePin } from './pins.js';
import { initMentionAutocomplete, insertMention } from './mention_autocomplete.js';
import { showSearchModal } from './search.js';
import { initKeyboard, showKeyboardShortcuts } from './keyboard.js';

installAttachmentHooks();
installPinHooks();
import { initSidePanels, sidePanelGlobals } from './side_panels.js';

function initFeedClicks() {
  const box = $('messages-container');
  if (!box || box.dataset.clicksListening) return;
  box.dataset.clicksListening = '1';
  box.addEventListener('click', handleRowClick);
}

function init() {
  installFeedStyles();
  initScrollTracking();
  initFeedClicks();
  initContextMenu();
  initMentionAutocomplete();
  initEmojiPicker();
  initThreads();
  initEditing();
  initKeyboard();
  initSidePanels();
  initComposer();
  initOutbox({ deliverMain: showSentMessage, deliverThread: showSentReply }); // HOOK(outbox)
  initRouter();
  initWakeDetection();
  initSidebarListeners({
    onSelectChannel: (id) => selectChannel(id).catch((err) => console.error('channel selection failed:', err)),
    onJoinHuddle: (id) => window.joinHuddleFromSidebar?.(id),
  });
  resetRealtime();
  const started = startUp().catch((err) => console.error('start-up failed:', err));
  if (typeof window.HuddleManager !== 'undefined') window.initHuddleUI?.();
  return started;
}

function destroy() {
  closeWebSocket();
  clearInterval(state._notifInterval);
  clearTypingLine();
  clearTimeout(state.typingTimeout);
  forgetDraftChannel();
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
