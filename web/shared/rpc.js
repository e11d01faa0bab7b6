// JSON-RPC 2.0 over HTTP POST, for both programs: one call with fetch, and
// the same call over XMLHttpRequest for large bodies (upload progress,
// abort). Each program gives its endpoint, the extra headers of a call,
// the request body's shape and what to do with a call's outcome.
//
//   createRpcClient({ url, headers, body, onOutcome })
//     url()                  the endpoint
//     headers()              extra request headers (e.g. a bearer token)
//     body(method, params)   the request object
//     onOutcome(reached)     after each call: whether the endpoint answered

// Failures say whether the backend may have done the call (the chat
// client's outbox must know): `noAnswer` (nothing or a cut-short answer came
// back), `status` (an HTTP error such as the plain-text 502), `rpcError`
// (the backend answered with an error).
function resultOf(answer) {
  if (answer && answer.error) {
    const err = new Error(answer.error.message || JSON.stringify(answer.error));
    err.rpcError = true;
    throw err;
  }
  return answer ? answer.result : undefined;
}

export function createRpcClient({ url, headers = () => ({}), body, onOutcome = () => {} }) {
  async function call(method, params = {}) {
    let res;
    try {
      res = await fetch(url(), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers() },
        body: JSON.stringify(body(method, params)),
      });
    } catch (err) {
      err.noAnswer = true;
      if (/fetch/i.test(String(err.message))) onOutcome(false);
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
    onOutcome(true);
    return resultOf(answer);
  }

  // Reports upload progress (0..1) and can be aborted. Returns { promise, abort }.
  function callWithProgress(method, params, onProgress) {
    const xhr = new XMLHttpRequest();
    const promise = new Promise((resolve, reject) => {
      xhr.open('POST', url());
      xhr.setRequestHeader('Content-Type', 'application/json');
      for (const [name, value] of Object.entries(headers())) xhr.setRequestHeader(name, value);
      xhr.upload.onprogress = (event) => {
        if (event.lengthComputable && onProgress) onProgress(event.loaded / event.total);
      };
      xhr.onerror = () => {
        onOutcome(false);
        reject(new Error('network error'));
      };
      xhr.onabort = () => {
        const err = new Error('cancelled');
        err.cancelled = true;
        reject(err);
      };
      xhr.onload = () => {
        onOutcome(true);
        try {
          resolve(resultOf(JSON.parse(xhr.responseText)));
        } catch (err) {
          reject(err);
        }
      };
      xhr.send(JSON.stringify(body(method, params)));
    });
    return { promise, abort: () => xhr.abort() };
  }

  return { call, callWithProgress };
}
