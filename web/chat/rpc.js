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
  // Failures say whether the backend may have done the call (the outbox
  // must know): `noAnswer` (nothing or a cut-short answer came back),
  // `status` (an HTTP error such as the plain-text 502), `rpcError` (the
  // backend answered with an error).
  let res;
  try {
    res = await fetch(`${BASE_PATH}/rpc`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ jsonrpc: '2.0', method, params, id: 1 }),
    });
  } catch (err) {
    err.noAnswer = true;
    throw err;
  }
  // Read as JSON whatever the status: a plain-text 502 rejects here.
  let answer;
  try {
    answer = await res.json();
  } catch (err) {
    if (res.ok) err.noAnswer = true;
    else err.status = res.status;
    throw err;
  }
  if (answer && answer.error) {
    const err = new Error(answer.error.message || JSON.stringify(answer.error));
    err.rpcError = true;
    throw err;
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
