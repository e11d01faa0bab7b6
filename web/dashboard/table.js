// The shared pattern of the entity tables: cells for a record and one
// delegated listener per table for its buttons, row clicks and right clicks.

import { emptyRow, escapeHtml } from './dom.js';
import { formatDateTime } from './format.js';
import { showCtxMenu } from './context_menu.js';
import { rpcCall } from './rpc.js';
import { createListWindow } from '../shared/list_window.js';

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

// Big tables hold a window of rows (web/shared/list_window.js): at most
// WINDOW_ROWS records have rows, and two spacer rows stand for the others at
// the measured row height, so the page scrolls over all of them; scrolling
// near either end of the drawn rows moves the window there. A tab with a
// thousand records paints at once, and a filter redraws only the window.
const WINDOW_ROWS = 60;
const WINDOW_STEP = 30;
// Drawn rows kept beyond the screen on either side before the window moves.
const MARGIN_ROWS = 15;
const windows = new Map(); // tbody -> { records, rowHtml, win, rowHeight }

function spacerRow(tbody, side) {
  const columns = tbody.closest('table')?.querySelectorAll('thead th').length || 1;
  return `<tr class="table-spacer" data-spacer="${side}" aria-hidden="true"><td colspan="${columns}" style="padding:0;border:0"></td></tr>`;
}

// The spacers stand for the records before and after the window.
function sizeSpacers(tbody, entry) {
  const { records, win } = entry;
  const above = tbody.querySelector(':scope > [data-spacer="above"] > td');
  const below = tbody.querySelector(':scope > [data-spacer="below"] > td');
  if (above) above.style.height = `${win.start * entry.rowHeight}px`;
  if (below) below.style.height = `${(records.length - win.end) * entry.rowHeight}px`;
}

function drawWindow(tbody, entry) {
  const { records, rowHtml, win } = entry;
  const rows = records.slice(win.start, win.end).map(rowHtml).join('');
  tbody.innerHTML = (win.start > 0 ? spacerRow(tbody, 'above') : '') + rows
    + (win.end < records.length ? spacerRow(tbody, 'below') : '');
  sizeSpacers(tbody, entry);
}

// The height of a drawn row, measured once per table draw (rows of one
// table are alike: a name with its id under it, one line of cells).
function measureRowHeight(tbody, entry) {
  const rows = tbody.querySelectorAll('tr[data-id]');
  if (rows.length === 0) return;
  const first = rows[0].getBoundingClientRect();
  const last = rows[rows.length - 1].getBoundingClientRect();
  const height = (last.bottom - first.top) / rows.length;
  if (height > 0) entry.rowHeight = height;
}

// Moves a visible table's window when the screen nears the end of its drawn rows.
function followScroll() {
  for (const [tbody, entry] of windows) {
    if (!tbody.isConnected || tbody.offsetParent === null) continue;
    const top = tbody.getBoundingClientRect().top;
    const first = Math.max(0, Math.floor(-top / entry.rowHeight));
    const last = Math.min(entry.records.length, Math.ceil((window.innerHeight - top) / entry.rowHeight));
    const { win } = entry;
    const needOlder = win.start > 0 && first - MARGIN_ROWS < win.start;
    const needNewer = win.end < entry.records.length && last + MARGIN_ROWS > win.end;
    if (!needOlder && !needNewer) continue;
    win.around(Math.floor((first + last) / 2), entry.records.length);
    drawWindow(tbody, entry);
  }
}

let scrollListening = false;

export function drawRows(tbody, records, rowHtml) {
  if (!tbody) return;
  if (records.length <= WINDOW_ROWS) {
    windows.delete(tbody);
    tbody.innerHTML = records.map(rowHtml).join('');
    return;
  }
  // Until a row has been measured, an estimate of its height.
  const entry = windows.get(tbody)
    || { win: createListWindow({ size: WINDOW_ROWS, step: WINDOW_STEP }), rowHeight: 48, measured: false };
  entry.records = records;
  entry.rowHtml = rowHtml;
  entry.win.around(0, records.length);
  windows.set(tbody, entry);
  drawWindow(tbody, entry);
  // The spacers take the measured height (the estimate is only a start),
  // measured once: later draws (a refresh, a filter key) cost no layout here.
  if (!entry.measured && tbody.offsetParent !== null) {
    entry.measured = true;
    measureRowHeight(tbody, entry);
    sizeSpacers(tbody, entry);
  }
  if (!scrollListening) {
    scrollListening = true;
    window.addEventListener('scroll', followScroll, { passive: true });
  }
  // Scrolled down the page, the window goes where the screen is.
  if (window.scrollY > 0) followScroll();
}

// A table showing one line of text instead of records (ends a draw in progress).
export function messageRow(tbody, colspan, text) {
  if (!tbody) return;
  windows.delete(tbody);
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
