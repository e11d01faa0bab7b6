// Keyboard and screen-reader access that several modules share: the rows
// and cards that act on a click (sidebar, panels, pickers) become buttons
// for the keyboard, the context menus keyboard menus, the feed one tab stop whose
// arrow keys walk the messages, and focus comes back to where it was when a
// dialog, menu or picker closes. The rows are built by many modules; giving
// them their keyboard semantics here keeps each module's markup as it is.

import { life } from './lifetime.js';
import { closeOverlay } from './overlay.js';

// Elements that act on a click but are not buttons.
const ACTIVATABLE = [
  '.channel-item', '.canvas-item', '.user-picker-item', '.canvas-picker-item', '.browse-row', '.people-row',
  '.member-row', '.ws-dropdown-item', '.notif-item', '.notif-mark-all', '.pinned-card', '.result-card',
  '.msg-thread-preview', '.msg-attachment-image',
].join(', ');
const MENU = '.ctx-menu';
const MENU_ITEM = '.ctx-item';
// What opens over the page and takes the focus while open.
const POPUPS = '.notif-dropdown, .user-profile-popover';
const LAYERS = `.modal-overlay, .ctx-menu, #emoji-picker, #canvas-picker-modal, ${POPUPS}`;
const FOCUSABLE = 'input:not([type="hidden"]), textarea, select, button:not([disabled]), [tabindex]:not([tabindex="-1"]), a[href]';
const ROW = '.message[data-msg-id]';
const CLICK_ONLY = `${ACTIVATABLE}, ${MENU_ITEM}, [role="button"]:not(button)`;

let lastOutside = null;
let lastRowId = null;
let openLayers = new Set();
life.onEnd(() => {
  lastOutside = null;
  lastRowId = null;
  openLayers = new Set();
});

// Overlays and menus are shown while in the page, the two pickers while
// their inline style does not hide them (no layout is read: this runs on
// every change of the page).
function isShown(el) {
  return el.isConnected && el.style.display !== 'none' && el.style.visibility !== 'hidden';
}

function markActivatable(root) {
  const els = root.matches?.(ACTIVATABLE) ? [root] : [];
  els.push(...(root.querySelectorAll?.(ACTIVATABLE) || []));
  for (const el of els) {
    if (!el.hasAttribute('tabindex')) el.tabIndex = 0;
    if (!el.hasAttribute('role')) el.setAttribute('role', 'button');
  }
  const menus = root.matches?.(MENU) ? [root] : [...(root.querySelectorAll?.(MENU) || [])];
  for (const menu of menus) {
    menu.setAttribute('role', 'menu');
    for (const item of menu.querySelectorAll(MENU_ITEM)) {
      item.setAttribute('role', 'menuitem');
      item.tabIndex = -1;
    }
  }
}

// Moves the focus into a layer that just opened, unless it is there already.
function enterLayer(layer) {
  if (layer.contains(document.activeElement)) return;
  const target = layer.matches(MENU)
    ? layer.querySelector(MENU_ITEM)
    : layer.querySelector('input:not([type="hidden"]), textarea') || layer.querySelector(FOCUSABLE);
  target?.focus();
}

// Notes which layers are open; focus goes into new ones and back to the
// element that had it before when the last one closes.
function syncLayers() {
  const now = new Set([...document.querySelectorAll(LAYERS)].filter(isShown));
  for (const layer of now) if (!openLayers.has(layer)) enterLayer(layer);
  const closed = [...openLayers].filter((layer) => !now.has(layer));
  openLayers = now;
  if (closed.length === 0 || now.size > 0) return;
  // A hidden element may still hold the focus until the next frame.
  const active = document.activeElement;
  const lost = !active || active === document.body || !active.isConnected || closed.some((layer) => layer.contains(active));
  if (lost && lastOutside?.isConnected) restoreFocus(lastOutside);
}

// Gives `el` the focus back. A message's action bar shows only while its
// row has the focus (or the pointer), so a button in it gets the focus by
// way of its row; a row itself is made focusable first.
export function restoreFocus(el) {
  const row = el.closest(ROW);
  if (row === el) return focusRow(row);
  if (row && !el.checkVisibility()) focusRow(row);
  el.focus();
}

function onFocusIn(event) {
  const target = event.target;
  if (!(target instanceof Element) || target.closest(LAYERS)) return;
  lastOutside = target;
  lastRowId = target.closest(ROW)?.dataset.msgId || null;
}

// A row's action bar is drawn anew when the message changes (a pin, an
// edit): the focus moves to the same action in the new bar, or to the row.
function recoverRowFocus() {
  const gone = lastOutside;
  if (!gone || gone.isConnected) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  const id = lastRowId;
  const row = id && document.querySelector(`#messages-container .message[data-msg-id="${CSS.escape(id)}"]`);
  if (!row) return;
  const same = gone.dataset.action && row.querySelector(`[data-action="${CSS.escape(gone.dataset.action)}"]`);
  restoreFocus(same || row);
}

function rowsOf(feed) {
  return [...feed.querySelectorAll(ROW)];
}

function focusRow(row) {
  if (!row) return;
  if (!row.hasAttribute('tabindex')) row.tabIndex = -1;
  row.focus();
}

function moveInMenu(menu, event) {
  const items = [...menu.querySelectorAll(MENU_ITEM)];
  const at = items.indexOf(document.activeElement);
  const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[event.key];
  if (next === undefined || items.length === 0) return false;
  items[(next + items.length) % items.length].focus();
  return true;
}

// Arrow keys in the emoji grid: left and right by one, up and down by a row.
function moveInGrid(button, key) {
  const grid = button.closest('#emoji-grid');
  if (!grid) return false;
  const buttons = [...grid.querySelectorAll('.emoji-btn')];
  const columns = getComputedStyle(grid).gridTemplateColumns.split(' ').length || 1;
  const at = buttons.indexOf(button);
  const next = { ArrowRight: at + 1, ArrowLeft: at - 1, ArrowDown: at + columns, ArrowUp: at - columns }[key];
  if (next === undefined) return false;
  buttons[Math.max(0, Math.min(buttons.length - 1, next))]?.focus();
  return true;
}

function onKeyDown(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  // Menus and the small pop-ups built in script close on Escape, a pop-up
  // through its own close path (which also ends its outside-click listener).
  const menu = target.closest(MENU);
  const popup = target.closest(POPUPS);
  if (popup && event.key === 'Escape') {
    closeOverlay(popup);
    event.stopPropagation();
    event.preventDefault();
    return;
  }
  if (menu) {
    if (event.key === 'Escape') {
      menu.remove();
      event.stopPropagation();
      event.preventDefault();
      return;
    }
    if (moveInMenu(menu, event)) {
      event.preventDefault();
      return;
    }
  }
  if (target.matches('.emoji-btn') && moveInGrid(target, event.key)) {
    event.preventDefault();
    return;
  }
  // Tab stays inside an open dialog (they are modal).
  const dialog = event.key === 'Tab' ? target.closest('.modal-overlay') : null;
  if (dialog) {
    const stops = [...dialog.querySelectorAll(FOCUSABLE)].filter((el) => el.checkVisibility());
    const edge = event.shiftKey ? stops[0] : stops[stops.length - 1];
    if (stops.length && target === edge) {
      event.preventDefault();
      (event.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
    }
    return;
  }
  // Enter and Space act on the click-only elements as on buttons.
  if ((event.key === 'Enter' || event.key === ' ') && target.matches(CLICK_ONLY)) {
    event.preventDefault();
    target.click();
    return;
  }
  const feed = target.closest('#messages-container');
  if (!feed) return;
  const row = target.matches(ROW) ? target : null;
  if ((event.key === 'ArrowUp' || event.key === 'ArrowDown') && (row || target === feed)) {
    const rows = rowsOf(feed);
    const at = row ? rows.indexOf(row) : rows.length;
    focusRow(rows[event.key === 'ArrowUp' ? Math.max(at - 1, 0) : Math.min(at + 1, rows.length - 1)]);
    event.preventDefault();
    return;
  }
  // The context-menu key or Shift+F10 opens the message's menu where the row is.
  if (row && (event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10'))) {
    const box = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', {
      bubbles: true, cancelable: true, clientX: box.left + 24, clientY: box.top + box.height / 2,
    }));
    event.preventDefault();
  }
}

export function initKeyboardAccess() {
  markActivatable(document.body);
  const observer = new MutationObserver((records) => {
    let layersMayChange = false;
    for (const record of records) {
      if (record.type === 'attributes') {
        layersMayChange = true;
        continue;
      }
      for (const node of record.removedNodes) {
        if (node.nodeType === 1 && node.matches(LAYERS)) layersMayChange = true;
      }
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        markActivatable(node);
        if (node.matches(LAYERS)) layersMayChange = true;
      }
    }
    if (layersMayChange) syncLayers();
    recoverRowFocus();
  });
  observer.observe(document.body, { childList: true, subtree: true });
  life.own(() => observer.disconnect());
  // The two pickers in the page open and close by their display style.
  for (const id of ['emoji-picker', 'canvas-picker-modal']) {
    const el = document.getElementById(id);
    if (el) observer.observe(el, { attributes: true, attributeFilter: ['style'] });
  }
  life.listen(document, 'focusin', onFocusIn);
  life.listen(document, 'keydown', onKeyDown, true);
}
