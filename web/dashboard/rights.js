// The security rights of the group in the detail panel.

import { byId, selectedValues } from './dom.js';
import { ADMIN_RIGHT, grantedRights, grantsToSave, RIGHTS } from './rights_rules.js';
import { rpcCall } from './rpc.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { fillWorkspaceMultiSelect } from './workspace_select.js';

const box = (right) => byId(`right-${right}`);
const scopeSelect = (right) => byId(`right-${right}-ws-select`);

function setStatus(text, className) {
  const el = byId('rights-status');
  if (!el) return;
  el.textContent = text;
  el.classList.remove('cell-muted', 'c-green', 'c-red');
  if (className) el.classList.add(className);
}

// A scoped right's workspace list shows exactly while its box is checked;
// while Admin is checked every other box is disabled (and keeps its state).
export function onRightToggle() {
  const admin = Boolean(box(ADMIN_RIGHT)?.checked);
  for (const { right, scoped } of RIGHTS) {
    const el = box(right);
    if (!el) continue;
    if (right !== ADMIN_RIGHT) el.disabled = admin;
    if (scoped) {
      const select = scopeSelect(right);
      if (select) select.style.display = el.checked ? '' : 'none';
    }
  }
}

export async function loadRights(groupId) {
  for (const { right, scoped } of RIGHTS) {
    const el = box(right);
    if (el) {
      el.checked = false;
      el.disabled = false;
    }
    if (scoped) {
      const select = scopeSelect(right);
      if (select) {
        fillWorkspaceMultiSelect(select, []);
        select.style.display = 'none';
      }
    }
  }
  setStatus('', null);
  let granted;
  try {
    granted = grantedRights(await rpcCall('group.rights.get', { group_id: groupId }));
  } catch {
    return; // everything stays unchecked
  }
  if (String(groupId) !== String(state.currentGroupId)) return;
  for (const { right, scoped } of RIGHTS) {
    if (!granted.has(right)) continue;
    const el = box(right);
    if (el) el.checked = true;
    if (scoped) fillWorkspaceMultiSelect(scopeSelect(right), granted.get(right));
  }
  onRightToggle();
}

export async function saveGroupRights() {
  const checked = {};
  const workspaces = {};
  for (const { right, scoped } of RIGHTS) {
    checked[right] = Boolean(box(right)?.checked);
    if (scoped) workspaces[right] = selectedValues(scopeSelect(right));
  }
  setStatus('Saving...', 'cell-muted');
  try {
    await rpcCall('group.rights.set', { group_id: state.currentGroupId, rights: grantsToSave(checked, workspaces) });
    showToast('Rights saved', 'success');
    setStatus('Saved', 'c-green');
  } catch (err) {
    showToast(`Error saving rights: ${err.message}`, 'danger');
    setStatus('Error', 'c-red');
  }
}
