// The life of a toast, shared by the pages: visible for a while, then a fade
// (the page's own class change), then removed once the fade has run.

export function scheduleToastExit(element, { visibleMs, fadeMs, fade }) {
  setTimeout(() => {
    fade(element);
    setTimeout(() => element.remove(), fadeMs);
  }, visibleMs);
  return element;
}
