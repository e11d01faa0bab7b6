// JSON-RPC calls to the backend through the page's own /rpc route.

import { BASE_PATH } from './config.js';

function bearerToken() {
  try {
    return localStorage.getItem('olve_os_jwt') || localStorage.getItem('olve_os_session_token');
  } catch {
    return null;
  }
}

export async function rpc(method, params = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const token = bearerToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${BASE_PATH}/rpc`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ jsonrpc: '2.0', method, params, id: 1 }),
  });
  // Read as JSON whatever the status: a plain-text 502 rejects here.
  const answer = await res.json();
  if (answer && answer.error) {
    throw new Error(answer.error.message || JSON.stringify(answer.error));
  }
  return answer ? answer.result : undefined;
}
