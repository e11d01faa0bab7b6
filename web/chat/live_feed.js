// The feed as a live region: each new `.messages-inner` (a channel drawn
// anew) becomes a polite log, so a screen reader announces the messages
// appended to it as they arrive but never the history it was created with.

export function markFeedLog(inner, channelName) {
  inner.setAttribute('role', 'log');
  inner.setAttribute('aria-live', 'polite');
  inner.setAttribute('aria-relevant', 'additions');
  inner.setAttribute('aria-label', channelName ? `Messages in #${channelName}` : 'Messages');
}
