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

// Numbering of the event frames. The server numbers a user's events per
// session and per process: a session created anew (after the user's last
// socket closed, or on another UI process behind the proxy) starts again at 1.
// A number is therefore only comparable with numbers seen on the same socket.
//   wsSeq    highest number applied on the current socket, 0 when it opens;
//   lastSeq  the resume point the next socket asks for (`resume_from`).
// A numbered frame at or below `wsSeq` is a copy (right after a resume, the
// replay and the live stream can both carry an event, on the same socket):
// it is not applied again. Every other numbered frame is applied, becomes
// `wsSeq`, and raises `lastSeq` when above it (`lastSeq` is the highest
// number seen, never lowered). Frames are never dropped for being below a
// number seen on an earlier socket: after a move into a session that numbers
// lower, the live frames are applied, the next resume may then be answered
// with less than was missed, and the reconnect's RPC catch-up fetches that.
// A jump of more than one on the same socket means the server skipped events
// for this browser (it fell behind): `gap` asks for a catch-up.
export function classifySeq(frame, { lastSeq, wsSeq }) {
  const seq = frame ? frame.seq : undefined;
  if (!Number.isSafeInteger(seq) || seq < 1) return { apply: true, lastSeq, wsSeq, gap: false };
  if (seq <= wsSeq) return { apply: false, lastSeq, wsSeq, gap: false };
  return { apply: true, lastSeq: Math.max(lastSeq, seq), wsSeq: seq, gap: wsSeq > 0 && seq > wsSeq + 1 };
}
