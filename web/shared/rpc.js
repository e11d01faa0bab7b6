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
//
// A failure says whether the endpoint may have done the call (a sender
// that repeats calls must know): `noAnswer` (nothing, or an answer cut
// short, came back), `status` (an HTTP error such as the plain-text 502),
// `rpcError` (the endpoint answered with an error).

function resultOf(answer) {
  if (answer && answer.error) {
    const err = new Error(answer.error.message || JSON.stringify(answer.error));
    err.rpcError = true;
    throw err;
  }
  return answer ? answer.result : undefined;
}

const lostConnection = (err) => !!err && /fetch/i.test(String(err.message));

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
      if (lostConnection(err)) onOutcome(false);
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
      if (lostConnection(err)) onOutcome(false);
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
