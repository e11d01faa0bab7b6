// The RPC function: one JSON-RPC 2.0 call to the page's RPC path.

import { RPC_PATH } from './config.js';
import { byId } from './dom.js';

let requestId = 0;

// Until the connection status poller has reported a state, the calls' own
// outcome shows on the navigation bar's dot; afterwards the poller drives it.
function markConnection(connected) {
  if (window._connectionStatusState !== undefined) return;
  const dot = byId('status-dot');
  if (dot) dot.className = connected ? 'status-dot' : 'status-dot disconnected';
}

export async function rpcCall(method, params = {}) {
  requestId += 1;
  const body = JSON.stringify({ jsonrpc: '2.0', id: requestId, method, params });
  try {
    const res = await fetch(RPC_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
    });
    const answer = await res.json();
    markConnection(true);
    if (answer && answer.error) {
      const { error } = answer;
      throw new Error(error.message || JSON.stringify(error));
    }
    return answer ? answer.result : undefined;
  } catch (err) {
    if (err && /fetch/i.test(String(err.message))) markConnection(false);
    throw err;
  }
}
