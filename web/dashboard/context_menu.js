// The right-click menu of table rows and message cards: Edit, Archive, Delete.

import { byId } from './dom.js';
import { placeAtPointer } from '../shared/placement.js';
import { closeOnOutside } from '../shared/outside_click.js';

// kind -> { edit(id), delete(id), archive(id)?, canArchive(id)?, canEdit(id)? }
const handlers = new Map();
let target = null; // { kind, id }

export function registerContextActions(kind, actions) {
  handlers.set(kind, actions);
}

// The dashboard lives as long as its page: listeners need no lifetime.
function listen(node, type, fn, options) {
  node.addEventListener(type, fn, options);
  return () => node.removeEventListener(type, fn, options);
}
let stopOutside = null;

export function hideCtxMenu() {
  if (stopOutside) stopOutside();
  stopOutside = null;
  const menu = byId('ctx-menu');
  if (menu) menu.style.display = 'none';
}

export function showCtxMenu(event, kind, id) {
  const menu = byId('ctx-menu');
  const actions = handlers.get(kind);
  if (!menu || !actions) return;
  event.preventDefault();
  target = { kind, id: String(id) };
  const archive = byId('ctx-archive');
  const edit = byId('ctx-edit');
  if (archive) archive.style.display = actions.archive && (!actions.canArchive || actions.canArchive(id)) ? '' : 'none';
  if (edit) edit.style.display = !actions.canEdit || actions.canEdit(id) ? '' : 'none';
  menu.style.display = 'block';
  // Kept inside the window: moved left or up by its own size when needed.
  const { left, top } = placeAtPointer(event.clientX, event.clientY,
    { width: menu.offsetWidth, height: menu.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  if (!stopOutside) {
    stopOutside = closeOnOutside(listen, { type: 'mousedown', isInside: (node) => menu.contains(node), close: hideCtxMenu });
  }
}

function run(action) {
  const current = target;
  hideCtxMenu();
  if (!current) return;
  handlers.get(current.kind)?.[action]?.(current.id);
}

export const ctxEdit = () => run('edit');
export const ctxArchive = () => run('archive');
export const ctxDelete = () => run('delete');

export function wireContextMenu() {
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') hideCtxMenu();
  });
}
