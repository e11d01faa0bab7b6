// Reconnect, address and numbering rules of the event socket. Pure: no DOM.

export const FIRST_RECONNECT_DELAY_MS = 1000;
export const MAX_RECONNECT_DELAY_MS = 30000;
export const OWN_TYPING_IDLE_MS = 3000;
export const REMOTE_TYPING_EXPIRY_MS = 5000;
// A timer that fires this much later than asked means the machine slept.
export const CLOCK_JUMP_MS = 15000;

// The delay to wait now and the one to use next time.
export function reconnectDelays(currentMs) {
  const wait = currentMs || FIRST_RECONNECT_DELAY_MS;
  return { wait, next: Math.min(wait * 2, MAX_RECONNECT_DELAY_MS) };
}

// Close codes after which the client stays closed: policy violation,
// server error and the application range.
export function closeStopsReconnecting(code) {
  return code === 1008 || code === 1011 || code >= 4000;
}

export function socketUrl({ secure, host, basePath, userId, resumeFrom }) {
  let url = `${secure ? 'wss' : 'ws'}://${host}${basePath}/ws/user/${userId}`;
  if (resumeFrom > 0) url += `?resume_from=${resumeFrom}`;
  return url;
}

// Numbered frames at or below the highest seen are copies (a replay that
// overlaps what was already delivered): they are not applied again.
// A jump of more than one means the server skipped events for this browser
// (it fell behind): `gap` asks for a catch-up.
export function classifySeq(frame, lastSeq) {
  if (!frame || typeof frame.seq !== 'number') return { apply: true, lastSeq, gap: false };
  if (frame.seq <= lastSeq) return { apply: false, lastSeq, gap: false };
  return { apply: true, lastSeq: frame.seq, gap: lastSeq > 0 && frame.seq > lastSeq + 1 };
}
