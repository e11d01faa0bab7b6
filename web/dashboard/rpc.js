// The RPC function: one JSON-RPC 2.0 call to the page's RPC path
// (web/shared/rpc.js).

import { RPC_PATH } from './config.js';
import { byId } from './dom.js';
import { createRpcClient } from '../shared/rpc.js';

let requestId = 0;

// Until the connection status poller has reported a state, the calls' own
// outcome shows on the navigation bar's dot; afterwards the poller drives it.
function markConnection(connected) {
  if (window._connectionStatusState !== undefined) return;
  const dot = byId('status-dot');
  if (dot) dot.className = connected ? 'status-dot' : 'status-dot disconnected';
}

const client = createRpcClient({
  url: () => RPC_PATH,
  body: (method, params) => {
    requestId += 1;
    return { jsonrpc: '2.0', id: requestId, method, params };
  },
  onOutcome: markConnection,
});

export const rpcCall = client.call;
