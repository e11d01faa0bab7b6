// The overview tab: service health, uptime and the newest records.

import { RECENT_ROWS } from './constants.js';
import { byId, emptyRow, escapeHtml } from './dom.js';
import { formatUptime } from './format.js';
import { rpcCall } from './rpc.js';
import { state } from './state.js';

async function loadHealth() {
  const health = byId('stat-health');
  try {
    const answer = (await rpcCall('rpc.health')) || {};
    if (health) {
      health.textContent = answer.status || 'ok';
      health.classList.remove('c-red');
    }
    const uptime = formatUptime(answer.uptime_secs);
    for (const id of ['stat-uptime', 'overview-uptime']) {
      const el = byId(id);
      if (el) el.textContent = uptime;
    }
  } catch {
    if (health) {
      health.textContent = 'error';
      health.classList.add('c-red');
    }
  }
}

function fillRecent(tbody, records, emptyText, cells) {
  if (!tbody) return;
  const rows = records.slice(0, RECENT_ROWS);
  if (rows.length === 0) {
    emptyRow(tbody, 2, emptyText);
    return;
  }
  tbody.innerHTML = rows.map((r) => `<tr>${cells(r).map((c) => `<td>${escapeHtml(c)}</td>`).join('')}</tr>`).join('');
}

export async function loadOverview() {
  await loadHealth();
  try {
    const workspaces = (await rpcCall('workspace.list')) || [];
    state.workspaces = workspaces;
    fillRecent(byId('recent-workspaces'), workspaces, 'No workspaces', (w) => [w.name, w.created_at ?? '']);
  } catch {
    // the table keeps what it showed
  }
  try {
    const users = (await rpcCall('user.list')) || [];
    state.users = users;
    fillRecent(byId('recent-users'), users, 'No users', (u) => [u.name, u.email ?? '']);
  } catch {
    // the table keeps what it showed
  }
}
