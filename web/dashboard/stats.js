// The sidebar counts and the tab badges, from system.metrics.

import { byId, setText } from './dom.js';
import { countText } from './format.js';
import { rpcCall } from './rpc.js';

const COUNTS = ['workspaces', 'channels', 'users', 'messages', 'documents', 'groups'];

export async function loadStats() {
  let metrics;
  try {
    metrics = (await rpcCall('system.metrics')) || {};
  } catch {
    return; // shown again at the next refresh
  }
  for (const name of COUNTS) {
    setText(`stat-${name}`, countText(metrics[name], '--'));
    setText(`badge-${name}`, countText(metrics[name], '0'));
  }
  setText('last-updated', new Date().toLocaleTimeString());
}

// The badge of a tab from the list it just loaded.
export function setBadge(name, count) {
  const el = byId(`badge-${name}`);
  if (el) el.textContent = String(count);
}
