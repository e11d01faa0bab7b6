// The toasts of both pages: a notice added to `parent`, visible for a
// while, then a fade (the page's own class change), then removed once the
// fade has run. Each page gives its markup and classes.
//
//   showToastIn(parent, { className, text | html, role, visibleMs, fadeMs, enter, fade })
//     text    shown as text; html: markup whose values the caller escaped
//     enter   the page's class change that shows it (after insertion)

export function scheduleToastExit(element, { visibleMs, fadeMs, fade }) {
  setTimeout(() => {
    fade(element);
    setTimeout(() => element.remove(), fadeMs);
  }, visibleMs);
  return element;
}

export function showToastIn(parent, { className, text, html, role, visibleMs, fadeMs, enter, fade }) {
  if (!parent) return null;
  const el = document.createElement('div');
  el.className = className;
  if (role) el.setAttribute('role', role);
  if (html !== undefined) el.innerHTML = html;
  else el.textContent = text;
  parent.appendChild(el);
  if (enter) requestAnimationFrame(() => enter(el));
  return scheduleToastExit(el, { visibleMs, fadeMs, fade });
}
