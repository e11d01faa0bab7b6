// The workspace list shared by the tabs: the cache and the selects it fills.

import { byId, fillSelect } from './dom.js';
import { rpcCall } from './rpc.js';
import { state } from './state.js';

// The placeholder of each tab's workspace select.
const SELECTS = {
  'ch-ws-select': 'Select workspace...',
  'doc-ws-select': 'Select workspace...',
  'msg-ws-select': 'Select workspace...',
  'grp-ws-select': 'All workspaces',
};

export async function fetchWorkspaces() {
  state.workspaces = (await rpcCall('workspace.list')) || [];
  return state.workspaces;
}

// Refills one select from the cache, keeping its selection.
export function fillWorkspaceSelect(id) {
  fillSelect(byId(id), SELECTS[id], state.workspaces.map((w) => [w.id, w.name]));
}

// The workspace chosen in a tab's select, as a number, or null.
export function selectedWorkspace(id) {
  const v = byId(id)?.value;
  return v ? Number(v) : null;
}

// Options of a workspace multi-select (group dialogs, scoped rights).
export function fillWorkspaceMultiSelect(select, selected = []) {
  if (!select) return;
  const chosen = new Set(selected.map(String));
  fillSelect(select, null, state.workspaces.map((w) => [w.id, w.name]), '');
  for (const option of select.options) option.selected = chosen.has(option.value);
}

// A tab's loader over the workspace chosen in `selectId`: refills the select
// from workspace.list and, at the same time, runs `listFor(workspace)` for the
// workspace chosen when it started. Answers { ws: null } when no workspace is
// chosen (or the chosen one is gone), { stale: true } when the choice changed
// meanwhile (the change loads the tab again), else { ws, list }.
export async function loadForWorkspace(selectId, listFor) {
  const ws = selectedWorkspace(selectId);
  const listing = ws === null ? null : listFor(ws).then((value) => ({ value }), (error) => ({ error }));
  await fetchWorkspaces();
  fillWorkspaceSelect(selectId);
  const now = selectedWorkspace(selectId);
  if (now === null) return { ws: null };
  if (now !== ws) return { stale: true };
  const answer = await listing;
  if (answer.error) throw answer.error;
  return { ws, list: answer.value || [] };
}
