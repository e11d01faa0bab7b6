// The groups tab: table with workspace filter and search, create and edit
// dialogs, delete, and the detail panel with members and resolution.

import { GROUP_SEARCH_DELAY_MS } from './constants.js';
import { byId, emptyRow, escapeHtml, fillSelect, hideModal, selectedValues, setValue, showModal, value } from './dom.js';
import { formatDateTime, groupWorkspacesText, userOptionText } from './format.js';
import { loadRights } from './rights.js';
import { resolvedUsers } from './rights_rules.js';
import { rpcCall } from './rpc.js';
import { loadStats, setBadge } from './stats.js';
import { state } from './state.js';
import { actionsCell, createdCell, drawRows, messageRow, nameCell, rowOpen, wireTable } from './table.js';
import { showToast, toastError } from './toast.js';
import { fetchWorkspaces, fillWorkspaceMultiSelect, fillWorkspaceSelect, selectedWorkspace } from './workspace_select.js';

// ---- table ----

function groupRow(g) {
  const names = groupWorkspacesText(g.workspace_ids, state.workspaces);
  const scope = names === null ? '<span class="badge-soft badge-blue">Global</span>' : escapeHtml(names);
  const members = g.member_count === null || g.member_count === undefined ? '-' : g.member_count;
  return `${rowOpen(g.id, true)}${nameCell(g.name, g.id)}<td>${scope}</td><td>${escapeHtml(members)}</td>`
    + `${createdCell(g.created_at)}${actionsCell(['edit', 'delete'])}</tr>`;
}

function drawGroups() {
  const tbody = byId('grp-table');
  if (!tbody) return;
  const needle = value('grp-search').trim().toLowerCase();
  const shown = needle
    ? state.groups.filter((g) => `${g.name ?? ''}`.toLowerCase().includes(needle)
      || `${g.description ?? ''}`.toLowerCase().includes(needle))
    : state.groups;
  if (shown.length === 0) messageRow(tbody, 5, 'No groups found');
  else drawRows(tbody, shown, groupRow);
}

export async function loadGroups() {
  try {
    // The workspaces (for the filter and the names) and the groups together.
    const ws = selectedWorkspace('grp-ws-select');
    const listing = rpcCall('group.list', ws === null ? {} : { workspace_id: ws })
      .then((value) => ({ value }), (error) => ({ error }));
    await fetchWorkspaces();
    fillWorkspaceSelect('grp-ws-select');
    const now = selectedWorkspace('grp-ws-select');
    if (now !== ws) {
      // The filter changed meanwhile (its change loads again), or its workspace is gone.
      if (now === null) await loadGroups();
      return;
    }
    const answer = await listing;
    if (answer.error) throw answer.error;
    state.groups = answer.value || [];
    setBadge('groups', state.groups.length);
    drawGroups();
  } catch (err) {
    showToast(`Failed to load groups: ${err.message}`, 'danger');
  }
}

// ---- dialogs ----

// "Global (all workspaces)" disables and clears the workspace list.
function applyGlobal(checkboxId, selectId) {
  const global = Boolean(byId(checkboxId)?.checked);
  const select = byId(selectId);
  if (!select) return;
  select.disabled = global;
  if (global) for (const option of select.options) option.selected = false;
}

export const toggleGrpWorkspaces = () => applyGlobal('create-grp-global', 'create-grp-workspaces');
export const toggleEditGrpWorkspaces = () => applyGlobal('edit-grp-global', 'edit-grp-workspaces');

function chosenWorkspaces(checkboxId, selectId) {
  if (byId(checkboxId)?.checked) return [];
  return selectedValues(byId(selectId)).map(Number);
}

export async function createGroup() {
  const name = value('create-grp-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('group.create', {
      name,
      description: value('create-grp-desc'),
      workspace_ids: chosenWorkspaces('create-grp-global', 'create-grp-workspaces'),
    });
    hideModal('createGroupModal');
    setValue('create-grp-name', '');
    setValue('create-grp-desc', '');
    const global = byId('create-grp-global');
    if (global) global.checked = false;
    fillWorkspaceMultiSelect(byId('create-grp-workspaces'), []);
    toggleGrpWorkspaces();
    showToast('Group created', 'success');
    await Promise.allSettled([loadGroups(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export async function editGroup(id) {
  try {
    const group = await rpcCall('group.get', { id: Number(id) });
    const ids = Array.isArray(group.workspace_ids) ? group.workspace_ids : [];
    setValue('edit-grp-id', group.id);
    setValue('edit-grp-name', group.name);
    setValue('edit-grp-desc', group.description);
    fillWorkspaceMultiSelect(byId('edit-grp-workspaces'), ids);
    const global = byId('edit-grp-global');
    if (global) global.checked = ids.length === 0;
    toggleEditGrpWorkspaces();
    showModal('editGroupModal');
  } catch (err) {
    toastError(err);
  }
}

export async function updateGroup() {
  const id = value('edit-grp-id');
  const name = value('edit-grp-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('group.update', {
      id: Number(id),
      name,
      description: value('edit-grp-desc'),
      workspace_ids: chosenWorkspaces('edit-grp-global', 'edit-grp-workspaces'),
    });
    hideModal('editGroupModal');
    showToast('Group updated', 'success');
    const tasks = [loadGroups()];
    if (isShown(id)) tasks.push(showGroupDetail(id));
    await Promise.allSettled(tasks);
  } catch (err) {
    toastError(err);
  }
}

function isShown(id) {
  return byId('grp-detail-panel')?.classList.contains('open') && String(state.currentGroupId) === String(id);
}

export async function deleteGroup(id) {
  if (!window.confirm('Delete this group? All member associations will be removed.')) return;
  try {
    await rpcCall('group.delete', { id: Number(id) });
    showToast('Group deleted', 'success');
    if (String(state.currentGroupId) === String(id)) {
      byId('grp-detail-panel')?.classList.remove('open');
      state.currentGroupId = null;
    }
    await Promise.allSettled([loadGroups(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

// ---- detail panel ----

export async function showGroupDetail(id) {
  let group;
  try {
    group = await rpcCall('group.get', { id: Number(id) });
  } catch (err) {
    toastError(err);
    return;
  }
  state.currentGroupId = group.id;
  byId('grp-detail-title').textContent = group.name ?? '';
  byId('grp-detail-info').innerHTML = `<div>${escapeHtml(group.description || 'No description')}</div>`
    + `<div>ID: ${escapeHtml(group.id)} · Created: ${escapeHtml(formatDateTime(group.created_at))}</div>`;
  byId('grp-resolved').replaceChildren();
  byId('grp-detail-panel').classList.add('open');
  await Promise.allSettled([loadMembers(), loadMemberSelector(), loadRights(group.id)]);
}

async function loadMembers() {
  const tbody = byId('grp-members-table');
  const groupId = state.currentGroupId;
  let members;
  try {
    members = (await rpcCall('group.member.list', { group_id: groupId })) || [];
  } catch {
    emptyRow(tbody, 4, 'Failed to load members');
    return;
  }
  if (groupId !== state.currentGroupId || !tbody) return;
  if (members.length === 0) {
    emptyRow(tbody, 4, 'No members');
    return;
  }
  tbody.innerHTML = members.map((m) => {
    const memberId = m.member_id ?? m.id;
    const type = m.member_type === 'group' ? 'group' : 'user';
    return `<tr data-id="${escapeHtml(memberId)}" data-type="${type}">`
      + `<td>${escapeHtml(m.name || memberId)}</td>`
      + `<td><span class="badge-soft ${type === 'group' ? 'badge-purple' : 'badge-blue'}">${type}</span></td>`
      + `<td class="cell-muted">${escapeHtml(formatDateTime(m.added_at ?? m.created_at))}</td>`
      + `${actionsCell(['remove'])}</tr>`;
  }).join('');
}

export async function loadMemberSelector() {
  const select = byId('grp-member-select');
  const type = value('grp-member-type') || 'user';
  try {
    if (type === 'group') {
      const groups = (await rpcCall('group.list')) || [];
      const others = groups.filter((g) => String(g.id) !== String(state.currentGroupId));
      fillSelect(select, 'Select member...', others.map((g) => [g.id, g.name]), '');
    } else {
      state.users = (await rpcCall('user.list')) || [];
      fillSelect(select, 'Select member...', state.users.map((u) => [u.id, userOptionText(u)]), '');
    }
  } catch (err) {
    toastError(err);
  }
}

export async function addGroupMember() {
  const memberId = value('grp-member-select');
  if (!memberId) {
    showToast('Select a member to add', 'warning');
    return;
  }
  try {
    await rpcCall('group.member.add', {
      group_id: state.currentGroupId,
      member_id: memberId,
      member_type: value('grp-member-type') || 'user',
    });
    showToast('Member added', 'success');
    await Promise.allSettled([loadMembers(), loadGroups()]);
  } catch (err) {
    toastError(err);
  }
}

// `memberType` tells a user from a group that has the same id.
export async function removeGroupMember(memberId, memberType) {
  if (!window.confirm('Remove this member from the group?')) return;
  const params = { group_id: state.currentGroupId, member_id: Number(memberId) };
  if (memberType === 'user' || memberType === 'group') params.member_type = memberType;
  try {
    await rpcCall('group.member.remove', params);
    showToast('Member removed', 'success');
    await Promise.allSettled([loadMembers(), loadGroups()]);
  } catch (err) {
    toastError(err);
  }
}

export async function resolveGroupMembers() {
  const box = byId('grp-resolved');
  if (!box) return;
  box.innerHTML = '<div class="cell-muted">Resolving...</div>';
  try {
    const users = resolvedUsers(await rpcCall('group.members.resolve', { group_id: state.currentGroupId }));
    if (users.length === 0) {
      box.innerHTML = '<div class="cell-muted">No resolved users</div>';
      return;
    }
    const rows = users.map((u) => `<tr><td>${escapeHtml(u.name || u.id)}</td><td>${escapeHtml(u.email || '-')}</td></tr>`).join('');
    box.innerHTML = `<div class="resolved-card"><div class="resolved-card-header">Resolved Users (${users.length})</div>`
      + `<table class="table dash-table table-sm mb-0"><thead><tr><th>Name</th><th>Email</th></tr></thead><tbody>${rows}</tbody></table></div>`;
  } catch (err) {
    box.innerHTML = `<div class="c-red">${escapeHtml(`Failed to resolve: ${err.message}`)}</div>`;
  }
}

export function wireGroups() {
  wireTable(byId('grp-table'), {
    kind: 'group',
    actions: { edit: editGroup, delete: deleteGroup },
    onRowClick: showGroupDetail,
  });
  wireTable(byId('grp-members-table'), {
    actions: { remove: (id, row) => removeGroupMember(id, row.dataset.type) },
  });
  byId('grp-ws-select')?.addEventListener('change', loadGroups);
  let searchTimer = null;
  byId('grp-search')?.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(drawGroups, GROUP_SEARCH_DELAY_MS);
  });
  byId('grp-member-type')?.addEventListener('change', loadMemberSelector);
  // The create dialog offers the workspaces known when it opens.
  byId('createGroupModal')?.addEventListener('show.bs.modal', () => {
    fillWorkspaceMultiSelect(byId('create-grp-workspaces'), selectedValues(byId('create-grp-workspaces')));
    toggleGrpWorkspaces();
  });
}
