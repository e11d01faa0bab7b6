// Narrow windows (phones) hide the sidebar; the header button opens it over
// the feed. It closes on a choice (a channel, direct message or canvas), on
// Escape and on a tap on the backdrop beside it.

import { life } from './lifetime.js';

const NARROW = '(max-width: 640px)';
// A click on one of these in the sidebar is a choice.
const CHOICE = '.channel-item, .canvas-item';
// Layers that take Escape before the sidebar does.
const LAYERS = '.modal-overlay, .ctx-menu, #emoji-picker:not([style*="none"]), #canvas-picker-modal:not([style*="none"])';

function parts() {
  const app = document.getElementById('app');
  return { app, sidebar: app?.querySelector(':scope > .sidebar'), toggle: document.getElementById('sidebar-toggle') };
}

function isOpen() {
  return !!parts().app?.classList.contains('sidebar-open');
}

export function setSidebarOpen(open) {
  const { app, sidebar, toggle } = parts();
  if (!app || !sidebar) return;
  app.classList.toggle('sidebar-open', open);
  toggle?.setAttribute('aria-expanded', String(open));
  toggle?.setAttribute('aria-label', open ? 'Close the sidebar' : 'Open the sidebar');
  if (open) (sidebar.querySelector('.channel-item.active') || sidebar.querySelector('.channel-item, input'))?.focus();
}

export function initPhoneSidebar() {
  const { app, sidebar, toggle } = parts();
  if (!app || !sidebar || !toggle) return;
  const onChoice = (event) => {
    if (isOpen() && event.target instanceof Element && event.target.closest(CHOICE)) setSidebarOpen(false);
  };
  // The backdrop is the app's own ::after, so a tap on it targets the app.
  const onBackdrop = (event) => {
    if (isOpen() && event.target === app) {
      event.preventDefault();
      setSidebarOpen(false);
    }
  };
  const onKey = (event) => {
    if (event.key !== 'Escape' || !isOpen() || document.querySelector(LAYERS)) return;
    event.stopPropagation();
    setSidebarOpen(false);
    toggle.focus();
  };
  const media = window.matchMedia(NARROW);
  life.listen(toggle, 'click', () => setSidebarOpen(!isOpen()));
  life.listen(sidebar, 'click', onChoice);
  life.listen(app, 'click', onBackdrop);
  life.listen(document, 'keydown', onKey, true);
  life.listen(media, 'change', () => {
    if (!media.matches) setSidebarOpen(false);
  });
  life.own(() => setSidebarOpen(false));
}
