// The channels tab: the channels of the selected workspace, create and edit
// dialogs, archive and delete.

import { byId, escapeHtml, hideModal, setValue, showModal, value } from './dom.js';
import { rpcCall } from './rpc.js';
import { loadStats } from './stats.js';
import { state } from './state.js';
import { actionsCell, createdCell, drawRows, findById, messageRow, nameCell, recordFor, rowOpen, textCell, wireTable } from './table.js';
import { showToast, toastError } from './toast.js';
import { loadForWorkspace, selectedWorkspace } from './workspace_select.js';

const KIND_BADGES = { channel: 'badge-blue', dm: 'badge-purple', group: 'badge-cyan', group_dm: 'badge-cyan' };

function channelRow(c) {
  const archived = Boolean(c.archived_at);
  const extra = archived ? ' <span class="badge-soft badge-grey">Archived</span>' : '';
  const kind = c.kind || 'channel';
  const visibility = c.is_private
    ? '<i class="bi bi-lock" title="Private"></i>'
    : '<i class="bi bi-globe" title="Public"></i>';
  return `${rowOpen(c.id)}${nameCell(`#${c.name}`, c.id, extra)}`
    + `<td><span class="badge-soft ${KIND_BADGES[kind] || 'badge-grey'}">${escapeHtml(kind)}</span></td>`
    + `<td>${visibility}</td>${textCell(c.description)}${createdCell(c.created_at)}`
    + `${actionsCell(archived ? ['edit', 'delete'] : ['archive', 'edit', 'delete'])}</tr>`;
}

export async function loadChannels() {
  const tbody = byId('ch-table');
  try {
    const { ws, list, stale } = await loadForWorkspace('ch-ws-select', (id) => rpcCall('channel.list', { workspace_id: id }));
    if (stale) return;
    if (ws === null) {
      state.channels = [];
      messageRow(tbody, 6, 'Select a workspace first');
      return;
    }
    state.channels = list;
    if (!tbody) return;
    if (state.channels.length === 0) messageRow(tbody, 6, 'No channels in this workspace');
    else drawRows(tbody, state.channels, channelRow);
  } catch (err) {
    showToast(`Failed to load channels: ${err.message}`, 'danger');
  }
}

export async function createChannel() {
  const ws = selectedWorkspace('ch-ws-select');
  if (ws === null) {
    showToast('Select a workspace first', 'warning');
    return;
  }
  const name = value('create-ch-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('channel.create', {
      workspace_id: ws,
      name,
      description: value('create-ch-desc'),
      kind: value('create-ch-kind') || 'channel',
      is_private: Boolean(byId('create-ch-private')?.checked),
    });
    hideModal('createChModal');
    setValue('create-ch-name', '');
    setValue('create-ch-desc', '');
    setValue('create-ch-kind', 'channel');
    if (byId('create-ch-private')) byId('create-ch-private').checked = false;
    showToast('Channel created', 'success');
    await Promise.allSettled([loadChannels(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export async function editChannel(id) {
  let ch;
  try {
    ch = await recordFor(state.channels, 'channel.get', id);
  } catch (err) {
    toastError(err);
    return;
  }
  setValue('edit-ch-id', ch.id);
  setValue('edit-ch-name', ch.name);
  setValue('edit-ch-desc', ch.description);
  showModal('editChModal');
}

export async function updateChannel() {
  const name = value('edit-ch-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('channel.update', { id: Number(value('edit-ch-id')), name, description: value('edit-ch-desc') });
    hideModal('editChModal');
    showToast('Channel updated', 'success');
    await loadChannels();
  } catch (err) {
    toastError(err);
  }
}

export async function archiveChannel(id) {
  if (!window.confirm('Archive this channel?')) return;
  try {
    await rpcCall('channel.archive', { id: Number(id) });
    showToast('Channel archived', 'success');
    await loadChannels();
  } catch (err) {
    toastError(err);
  }
}

export async function deleteChannel(id) {
  if (!window.confirm('Delete this channel permanently?')) return;
  try {
    await rpcCall('channel.delete', { id: Number(id) });
    showToast('Channel deleted', 'success');
    await Promise.allSettled([loadChannels(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export function channelIsArchived(id) {
  const ch = findById(state.channels, id);
  return Boolean(ch && ch.archived_at);
}

export function wireChannels() {
  wireTable(byId('ch-table'), {
    kind: 'channel',
    actions: { edit: editChannel, archive: archiveChannel, delete: deleteChannel },
  });
  byId('ch-ws-select')?.addEventListener('change', loadChannels);
}
