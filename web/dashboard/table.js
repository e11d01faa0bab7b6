// The shared pattern of the entity tables: cells for a record and one
// delegated listener per table for its buttons, row clicks and right clicks.

import { emptyRow, escapeHtml } from './dom.js';
import { formatDateTime } from './format.js';
import { showCtxMenu } from './context_menu.js';
import { rpcCall } from './rpc.js';

// The name in bold with the id under it; `extra` is markup already escaped.
export function nameCell(name, id, extra = '') {
  return `<td><div class="cell-name">${escapeHtml(name)}${extra}</div><div class="cell-id">ID: ${escapeHtml(id)}</div></td>`;
}

export function textCell(text, className = 'cell-muted') {
  const value = text === null || text === undefined || text === '' ? '-' : text;
  return `<td class="${className}">${escapeHtml(value)}</td>`;
}

export function createdCell(text) {
  return `<td class="cell-muted">${escapeHtml(formatDateTime(text))}</td>`;
}

const BUTTONS = {
  edit: { icon: 'bi-pencil', title: 'Edit', cls: '' },
  archive: { icon: 'bi-archive', title: 'Archive', cls: '' },
  delete: { icon: 'bi-trash', title: 'Delete', cls: ' danger' },
  remove: { icon: 'bi-x-lg', title: 'Remove', cls: ' danger' },
};

export function actionsCell(actions) {
  const buttons = actions
    .map((a) => `<button type="button" class="btn-icon${BUTTONS[a].cls}" data-action="${a}" title="${BUTTONS[a].title}"><i class="bi ${BUTTONS[a].icon}"></i></button>`)
    .join('');
  return `<td class="col-actions"><div class="row-actions">${buttons}</div></td>`;
}

// A row of record `id`; `clickable` rows open a detail panel.
export function rowOpen(id, clickable = false) {
  return `<tr data-id="${escapeHtml(id)}"${clickable ? ' class="clickable"' : ''}>`;
}

// Buttons call `actions[name](id)`; a click elsewhere on a row calls
// `onRowClick(id)`; a right click opens the context menu for `kind`.
export function wireTable(tbody, { kind, actions = {}, onRowClick = null }) {
  if (!tbody) return;
  tbody.addEventListener('click', (event) => {
    const row = event.target.closest('tr[data-id]');
    if (!row) return;
    const button = event.target.closest('[data-action]');
    if (button) {
      event.stopPropagation();
      actions[button.dataset.action]?.(row.dataset.id, row);
      return;
    }
    if (onRowClick) onRowClick(row.dataset.id);
  });
  if (kind) {
    tbody.addEventListener('contextmenu', (event) => {
      const row = event.target.closest('tr[data-id]');
      if (row) showCtxMenu(event, kind, row.dataset.id);
    });
  }
}

// Big tables are drawn a piece at a time: the first rows at once (more than
// a screenful), the rest in later frames, so a tab with a thousand records
// shows at once and the page stays responsive while the rest arrive.
const FIRST_ROWS = 50;
const LATER_ROWS = 300;
const drawing = new WeakMap(); // tbody -> the draw in progress

export function drawRows(tbody, records, rowHtml) {
  if (!tbody) return;
  const draw = {};
  drawing.set(tbody, draw);
  tbody.innerHTML = records.slice(0, FIRST_ROWS).map(rowHtml).join('');
  let next = FIRST_ROWS;
  // Each piece goes in after the frame showing the previous one is painted.
  const afterPaint = (fn) => requestAnimationFrame(() => setTimeout(fn, 0));
  const more = () => {
    if (drawing.get(tbody) !== draw || next >= records.length) return;
    tbody.insertAdjacentHTML('beforeend', records.slice(next, next + LATER_ROWS).map(rowHtml).join(''));
    next += LATER_ROWS;
    afterPaint(more);
  };
  if (records.length > FIRST_ROWS) afterPaint(more);
}

// A table showing one line of text instead of records (ends a draw in progress).
export function messageRow(tbody, colspan, text) {
  if (!tbody) return;
  drawing.delete(tbody);
  emptyRow(tbody, colspan, text);
}

// The cached record with this id (ids compare as text).
export function findById(list, id) {
  return list.find((r) => String(r.id) === String(id)) || null;
}

// The cached record, or the backend's when the list has not been loaded.
export async function recordFor(list, getMethod, id) {
  const cached = findById(list, id);
  if (cached) return cached;
  return rpcCall(getMethod, { id: Number(id) });
}
