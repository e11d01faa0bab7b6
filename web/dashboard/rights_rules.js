// Security rights of a group: their order, which may be limited to
// workspaces, and the grant list that a save sends. Pure: no DOM.

export const RIGHTS = Object.freeze([
  { right: 'admin', scoped: false },
  { right: 'workspace_manage', scoped: false },
  { right: 'channel_manage', scoped: true },
  { right: 'workspace_admin', scoped: true },
  { right: 'group_manage', scoped: false },
]);

export const ADMIN_RIGHT = 'admin';

// The grants to save, in the table's order: every checked right, scoped ones
// with their selected workspace ids (as numbers), the others with none.
//   checked:    right -> boolean
//   workspaces: right -> array of workspace ids (text or number)
export function grantsToSave(checked, workspaces) {
  const out = [];
  for (const { right, scoped } of RIGHTS) {
    if (!checked[right]) continue;
    const ids = scoped ? (workspaces[right] || []).map(Number).filter((n) => Number.isInteger(n) && n >= 0) : [];
    out.push({ right, workspace_ids: ids });
  }
  return out;
}

// What the form shows for the grants a group holds: right -> workspace ids.
// Unknown rights are ignored; an answer that is not a list grants nothing.
export function grantedRights(grants) {
  const known = new Set(RIGHTS.map((r) => r.right));
  const out = new Map();
  for (const grant of Array.isArray(grants) ? grants : []) {
    if (!grant || !known.has(grant.right)) continue;
    out.set(grant.right, Array.isArray(grant.workspace_ids) ? grant.workspace_ids.map(String) : []);
  }
  return out;
}

// group.members.resolve answers an object with `users` or the list itself.
export function resolvedUsers(answer) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer.users)) return answer.users;
  return [];
}
