// Collapses bursts of calls into few runs: a run starts `delayMs` after the
// first call, at most one runs at a time, and calls made during a run cause
// exactly one more run after it. Pure: no DOM. The returned function's
// cancel() drops a pending run and forgets a requested one.
export function coalesce(fn, delayMs = 0) {
  let timer = null;
  let running = false;
  let again = false;
  const start = () => {
    timer = null;
    running = true;
    Promise.resolve()
      .then(fn)
      .catch(() => {})
      .finally(() => {
        running = false;
        if (again) {
          again = false;
          timer = setTimeout(start, delayMs);
        }
      });
  };
  const request = () => {
    if (running) {
      again = true;
      return;
    }
    if (timer === null) timer = setTimeout(start, delayMs);
  };
  request.cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    again = false;
  };
  return request;
}
