// The admin dashboard: start-up, and the window globals that the page's
// markup (and anyone scripting the page) calls.

import { BASE_PATH } from './config.js';
import { POLL_MS, REFRESH_MS } from './constants.js';
import { loadApiDocs } from './api_docs.js';
import {
  archiveChannel, channelIsArchived, createChannel, deleteChannel, editChannel, loadChannels, updateChannel, wireChannels,
} from './channels.js';
import {
  ctxArchive, ctxDelete, ctxEdit, registerContextActions, showCtxMenu, wireContextMenu,
} from './context_menu.js';
import {
  createDocumentInline, deleteDocument, editDocument, editDocumentFromPanel, expandDocumentDetail, loadDocuments,
  popoutDocument, showDocumentDetail, updateDocumentInline, upgradeToFullscreen, wireDocuments,
} from './documents.js';
import {
  addGroupMember, createGroup, deleteGroup, editGroup, loadGroups, removeGroupMember, resolveGroupMembers,
  showGroupDetail, toggleEditGrpWorkspaces, toggleGrpWorkspaces, updateGroup, wireGroups,
} from './groups.js';
import { renderMarkdown } from './markdown.js';
import { mdEditorCancel, mdEditorSave, mdInsert, openMarkdownEditor, wireMarkdownEditor } from './md_editor.js';
import {
  deleteMessage, editMessage, fillUserSelect, loadMessages, messageIsDeleted, sendMessage, wireMessages,
} from './messages.js';
import { loadOverview } from './overview.js';
import { onRightToggle, saveGroupRights } from './rights.js';
import { rpcCall } from './rpc.js';
import { loadStats } from './stats.js';
import { state } from './state.js';
import { isTab, refreshAll, registerLoader, switchTab, wireTabs } from './tabs.js';
import { initTheme, setTheme, toggleTheme } from './theme.js';
import { showToast } from './toast.js';
import { createUser, deleteUser, editUser, loadUsers, updateUser, wireUsers } from './users.js';
import { createWorkspace, deleteWorkspace, editWorkspace, loadWorkspaces, updateWorkspace, wireWorkspaces } from './workspaces.js';

Object.assign(window, {
  rpcCall,
  refreshAll,
  switchTab,
  loadStats,
  showToast,
  renderMarkdown,
  toggleTheme,
  setTheme,
  loadApiDocs,
  createWorkspace, updateWorkspace, editWorkspace, deleteWorkspace,
  createChannel, updateChannel, editChannel, archiveChannel, deleteChannel,
  createUser, updateUser, editUser, deleteUser,
  sendMessage,
  createDocumentInline, updateDocumentInline, upgradeToFullscreen, editDocumentFromPanel, popoutDocument,
  showDocumentDetail, editDocument, deleteDocument, expandDocumentDetail,
  mdEditorCancel, mdEditorSave, mdInsert, openMarkdownEditor,
  createGroup, updateGroup, toggleGrpWorkspaces, toggleEditGrpWorkspaces, addGroupMember, resolveGroupMembers,
  showGroupDetail, editGroup, deleteGroup, removeGroupMember,
  onRightToggle, saveGroupRights,
  showCtxMenu, ctxEdit, ctxArchive, ctxDelete,
});

registerLoader('overview', loadOverview);
registerLoader('workspaces', loadWorkspaces);
registerLoader('channels', loadChannels);
registerLoader('users', loadUsers);
registerLoader('messages', loadMessages);
registerLoader('documents', loadDocuments);
registerLoader('groups', loadGroups);

registerContextActions('workspace', { edit: editWorkspace, delete: deleteWorkspace });
registerContextActions('channel', {
  edit: editChannel, archive: archiveChannel, delete: deleteChannel, canArchive: (id) => !channelIsArchived(id),
});
registerContextActions('user', { edit: editUser, delete: deleteUser });
registerContextActions('document', { edit: editDocument, delete: deleteDocument });
registerContextActions('group', { edit: editGroup, delete: deleteGroup });
registerContextActions('message', {
  edit: editMessage, delete: deleteMessage, canEdit: (id) => !messageIsDeleted(id),
});

function initialTab() {
  const name = decodeURIComponent(window.location.hash.replace(/^#/, ''));
  return isTab(name) ? name : 'overview';
}

async function start() {
  initTheme();
  const first = initialTab();
  wireTabs();
  wireWorkspaces();
  wireChannels();
  wireUsers();
  wireMessages();
  wireDocuments();
  wireGroups();
  wireMarkdownEditor();
  wireContextMenu();
  // Back and forward through the tabs' addresses.
  window.addEventListener('hashchange', () => {
    const name = initialTab();
    if (name !== state.currentTab) {
      switchTab(name);
      refreshAll();
    }
  });
  fillUserSelect();
  switchTab(first);
  await refreshAll();
  setInterval(refreshAll, REFRESH_MS);
  if (typeof window.startConnectionStatusPoller === 'function') {
    window.startConnectionStatusPoller({
      healthUrl: `${BASE_PATH}/health`,
      pingFn: () => rpcCall('system.ping'),
      dotId: 'status-dot',
      labelId: 'status-label',
      intervalMs: POLL_MS,
    });
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
