// The users tab: table, create and edit dialogs, delete.

import { byId, escapeHtml, hideModal, setValue, showModal, value } from './dom.js';
import { userStatusBadge } from './format.js';
import { rpcCall } from './rpc.js';
import { loadStats } from './stats.js';
import { state } from './state.js';
import { actionsCell, createdCell, drawRows, messageRow, nameCell, recordFor, rowOpen, textCell, wireTable } from './table.js';
import { showToast, toastError } from './toast.js';

function userRow(u) {
  const badge = userStatusBadge(u.status);
  const statusText = u.status_text ? ` <span class="cell-muted">${escapeHtml(u.status_text)}</span>` : '';
  return `${rowOpen(u.id)}${nameCell(u.name, u.id)}${textCell(u.alias)}${textCell(u.email)}`
    + `<td><span class="badge-soft ${badge.className}">${escapeHtml(badge.text)}</span>${statusText}</td>`
    + `${createdCell(u.created_at)}${actionsCell(['edit', 'delete'])}</tr>`;
}

export async function fetchUsers() {
  state.users = (await rpcCall('user.list')) || [];
  return state.users;
}

export async function loadUsers() {
  try {
    await fetchUsers();
    const tbody = byId('user-table');
    if (!tbody) return;
    if (state.users.length === 0) messageRow(tbody, 6, 'No users yet');
    else drawRows(tbody, state.users, userRow);
  } catch (err) {
    showToast(`Failed to load users: ${err.message}`, 'danger');
  }
}

export async function createUser() {
  const name = value('create-user-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  const params = { name };
  const email = value('create-user-email').trim();
  const alias = value('create-user-alias').trim();
  if (email) params.email = email;
  if (alias) params.alias = alias;
  try {
    await rpcCall('user.create', params);
    hideModal('createUserModal');
    for (const id of ['create-user-name', 'create-user-email', 'create-user-alias']) setValue(id, '');
    showToast('User created', 'success');
    await Promise.allSettled([loadUsers(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export async function editUser(id) {
  let user;
  try {
    user = await recordFor(state.users, 'user.get', id);
  } catch (err) {
    toastError(err);
    return;
  }
  setValue('edit-user-id', user.id);
  setValue('edit-user-name', user.name);
  setValue('edit-user-email', user.email);
  setValue('edit-user-status', user.status || 'offline');
  setValue('edit-user-status-text', user.status_text);
  setValue('edit-user-alias', user.alias);
  showModal('editUserModal');
}

export async function updateUser() {
  const name = value('edit-user-name').trim();
  if (!name) {
    showToast('Name is required', 'warning');
    return;
  }
  try {
    await rpcCall('user.update', {
      id: Number(value('edit-user-id')),
      name,
      email: value('edit-user-email').trim(),
      status: value('edit-user-status'),
      status_text: value('edit-user-status-text'),
      alias: value('edit-user-alias').trim(),
    });
    hideModal('editUserModal');
    showToast('User updated', 'success');
    await loadUsers();
  } catch (err) {
    toastError(err);
  }
}

export async function deleteUser(id) {
  if (!window.confirm('Delete this user?')) return;
  try {
    await rpcCall('user.delete', { id: Number(id) });
    showToast('User deleted', 'success');
    await Promise.allSettled([loadUsers(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export function wireUsers() {
  wireTable(byId('user-table'), { kind: 'user', actions: { edit: editUser, delete: deleteUser } });
}
