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

// The same call over XMLHttpRequest, for large bodies: reports upload
// progress (0..1) and can be aborted. Returns { promise, abort }.
export function rpcWithProgress(method, params, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    xhr.open('POST', `${BASE_PATH}/rpc`);
    xhr.setRequestHeader('Content-Type', 'application/json');
    const token = bearerToken();
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && onProgress) onProgress(event.loaded / event.total);
    };
    xhr.onerror = () => reject(new Error('network error'));
    xhr.onabort = () => {
      const err = new Error('cancelled');
      err.cancelled = true;
      reject(err);
    };
    xhr.onload = () => {
      let answer;
      try {
        answer = JSON.parse(xhr.responseText);
      } catch (err) {
        reject(err);
        return;
      }
      if (answer && answer.error) reject(new Error(answer.error.message || JSON.stringify(answer.error)));
      else resolve(answer ? answer.result : undefined);
    };
    xhr.send(JSON.stringify({ jsonrpc: '2.0', method, params, id: 1 }));
  });
  return { promise, abort: () => xhr.abort() };
}
