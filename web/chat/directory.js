// The people a user can reach: local users and users of the front proxy's
// directory who have no local record yet (`local` false), claimed once.

import { claimUsername } from './panel_rules.js';
import { rpc } from './rpc.js';
import { state } from './state.js';
import { life } from './lifetime.js';

// Directory name to local user id, for the life of the page: a second pick
// of the same directory user does not claim again.
const claimed = new Map();
life.onEnd(() => claimed.clear());

const same = (a, b) => !!a && !!b && String(a).toLowerCase() === String(b).toLowerCase();

// A directory entry already claimed (here or elsewhere) stands for its local user.
function resolve(candidate) {
  if (candidate.local !== false) return candidate;
  const localId = claimed.get(claimUsername(candidate));
  if (localId !== undefined) return { ...candidate, id: localId, local: true };
  const known = state.users.find((u) => u.local === true
    && ((candidate.alias && same(u.alias, candidate.alias)) || (candidate.email && same(u.email, candidate.email))));
  return known ? { ...candidate, id: known.id, local: true } : candidate;
}

// Candidates from cordyl.users.available; the known users when it fails.
export async function loadCandidates({ silent = false } = {}) {
  let users;
  try {
    const answer = await rpc('cordyl.users.available');
    users = answer && Array.isArray(answer.users) ? answer.users : null;
  } catch (err) {
    if (!silent) console.warn('cordyl.users.available failed:', err);
  }
  if (!users) return state.users.slice();
  return users.map(resolve);
}

// The local id of a candidate, claiming a directory user first. Rejects when
// the claim fails.
export async function claimDirectoryUser(candidate) {
  if (candidate.local !== false) {
    if (!state.users.some((u) => u.id === candidate.id)) state.users.push({ ...candidate });
    return candidate.id;
  }
  const username = claimUsername(candidate);
  const answer = await rpc('cordyl.users.claim_federated', { username });
  const id = answer && answer.id;
  if (id === undefined || id === null) throw new Error('the claim returned no user');
  claimed.set(username, id);
  candidate.id = id;
  candidate.local = true;
  const known = state.users.find((u) => u.id === id);
  if (known) known.local = true;
  else state.users.push({ ...candidate, ...(answer && typeof answer === 'object' ? answer : {}), id, local: true });
  return id;
}
