// The location hash as the address of what is on screen: reading it and
// writing it, with the page's own writes recognised when their hashchange
// comes back. Imports nothing above the state.

import { formatRoute, parseRoute } from './routes.js';
import { life } from './lifetime.js';

// Hashes this page wrote whose hashchange has not come yet, oldest first. A
// change is the page's own echo when its new hash is one of them; no
// ordering between the event and any timer is assumed.
const written = [];
// Beyond this many unanswered writes the oldest are forgotten.
const WRITTEN_MAX = 16;
life.onEnd(() => { written.length = 0; });

export function hashOf(url) {
  const at = String(url || '').indexOf('#');
  return at < 0 ? '' : String(url).slice(at);
}

// Sets the hash; the page's own hash change is not acted upon.
export function writeRoute(route) {
  const hash = formatRoute(route);
  if (window.location.hash === hash) return;
  written.push(hash);
  if (written.length > WRITTEN_MAX) written.shift();
  window.location.hash = hash;
}

// True (and forgotten) when `hash` is one this page wrote.
export function isOwnEcho(hash) {
  const at = written.indexOf(hash);
  if (at < 0) return false;
  written.splice(0, at + 1);
  return true;
}

export function currentRoute() {
  return parseRoute(window.location.hash);
}
