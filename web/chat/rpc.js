// JSON-RPC calls to the backend through the page's own /rpc route
// (web/shared/rpc.js), with the host shell's bearer token when it has one.

import { BASE_PATH } from './config.js';
import { createRpcClient } from '../shared/rpc.js';

function bearerToken() {
  try {
    return localStorage.getItem('olve_os_jwt') || localStorage.getItem('olve_os_session_token');
  } catch {
    return null;
  }
}

const client = createRpcClient({
  url: () => `${BASE_PATH}/rpc`,
  headers: () => {
    const token = bearerToken();
    return token ? { Authorization: `Bearer ${token}` } : {};
  },
  body: (method, params) => ({ jsonrpc: '2.0', method, params, id: 1 }),
});

export const rpc = client.call;

// The same call for large bodies: upload progress (0..1) and abort.
export const rpcWithProgress = client.callWithProgress;
