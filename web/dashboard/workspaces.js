// The workspaces tab: table, create and edit dialogs, delete.

import { byId, hideModal, setValue, showModal, value } from './dom.js';
import { rpcCall } from './rpc.js';
import { loadStats } from './stats.js';
import { state } from './state.js';
import { actionsCell, createdCell, drawRows, messageRow, nameCell, recordFor, rowOpen, textCell, wireTable } from './table.js';
import { showToast, toastError } from './toast.js';
import { fetchWorkspaces } from './workspace_select.js';

function drawTable() {
  const tbody = byId('ws-table');
  if (!tbody) return;
  if (state.workspaces.length === 0) {
    messageRow(tbody, 4, 'No workspaces yet');
    return;
  }
  drawRows(tbody, state.workspaces,
    (w) => `${rowOpen(w.id)}${nameCell(w.name, w.id)}${textCell(w.description)}${createdCell(w.created_at)}${actionsCell(['edit', 'delete'])}</tr>`);
}

export async function loadWorkspaces() {
  try {
    await fetchWorkspaces();
    drawTable();
  } catch (err) {
    showToast(`Failed to load workspaces: ${err.message}`, 'danger');
  }
}

export async function createWorkspace() {
  const name = value('create-ws-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('workspace.create', { name, description: value('create-ws-desc') });
    hideModal('createWsModal');
    setValue('create-ws-name', '');
    setValue('create-ws-desc', '');
    showToast('Workspace created', 'success');
    await Promise.allSettled([loadWorkspaces(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export async function editWorkspace(id) {
  let ws;
  try {
    ws = await recordFor(state.workspaces, 'workspace.get', id);
  } catch (err) {
    toastError(err);
    return;
  }
  setValue('edit-ws-id', ws.id);
  setValue('edit-ws-name', ws.name);
  setValue('edit-ws-desc', ws.description);
  showModal('editWsModal');
}

export async function updateWorkspace() {
  const name = value('edit-ws-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('workspace.update', {
      id: Number(value('edit-ws-id')),
      name,
      description: value('edit-ws-desc'),
    });
    hideModal('editWsModal');
    showToast('Workspace updated', 'success');
    await loadWorkspaces();
  } catch (err) {
    toastError(err);
  }
}

export async function deleteWorkspace(id) {
  if (!window.confirm('Delete this workspace? This will also delete all channels, messages, and documents in it.')) return;
  try {
    await rpcCall('workspace.delete', { id: Number(id) });
    showToast('Workspace deleted', 'success');
    await Promise.allSettled([loadWorkspaces(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export function wireWorkspaces() {
  wireTable(byId('ws-table'), { kind: 'workspace', actions: { edit: editWorkspace, delete: deleteWorkspace } });
}
