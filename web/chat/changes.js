// Changes of the state outside the message stores, announced by whoever
// made them (the socket's dispatcher, the loaders) and followed by the views
// that draw them, so that no handler redraws another module's elements.
//
//   'channels'  the channel list changed (rows added, removed or renamed)
//   'unread'    one channel's unread count changed (detail: channel id)
//   'presence'  one user's presence changed (detail: user id)
//   'channel'   the viewed channel's record changed, or there is none now
const followers = new Map();

export function announce(topic, detail = null) {
  for (const fn of [...(followers.get(topic) || [])]) fn(detail);
}

// Returns the function that stops following.
export function follow(topic, fn) {
  if (!followers.has(topic)) followers.set(topic, new Set());
  followers.get(topic).add(fn);
  return () => followers.get(topic).delete(fn);
}
