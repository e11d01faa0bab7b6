// Canvases: the sidebar list with its menu, creating and opening, the refresh
// when another tab changed one, the picker that puts a canvas tag into a
// composer, and the preview cards in messages.

import { $, escapeHtml } from './dom.js';
import { BASE_PATH } from './config.js';
import {
  CANVAS_CHANGED, CANVAS_CHANNEL_NAME, UNTITLED_CANVAS, canvasMetaLine, canvasTitle, filterCanvases,
  insertAtSelection, menuPlacement, relativeTime,
} from './panel_rules.js';
import { rpc } from './rpc.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';
import { closeOnOutside } from '../shared/outside_click.js';

const MENU_ID = 'canvas-ctx-menu';
const MENU_SIZE = { width: 180, height: 120 };

const canvasUrl = (id) => `${BASE_PATH}/canvas/${encodeURIComponent(id)}`;
const meId = () => (state.currentUser ? state.currentUser.id : null);

export function openCanvas(id) {
  window.open(canvasUrl(id), '_blank', 'noopener');
}

// ----- The list ----------------------------------------------------------------------

export function renderCanvasList() {
  const list = $('canvas-list');
  if (!list) return;
  const me = meId();
  list.innerHTML = state.canvases.map((c) => {
    const mine = c.created_by === me;
    const meta = canvasMetaLine(c, { meId: me, users: state.users });
    return `<div class="canvas-item" data-canvas-id="${escapeHtml(c.id)}" tabindex="0">`
      + `<i class="bi ${mine ? 'bi-file-earmark-richtext' : 'bi-file-earmark-person'}"></i>`
      + `<div class="canvas-info"><div class="canvas-title">${escapeHtml(canvasTitle(c))}</div>`
      + `${meta ? `<div class="canvas-meta">${escapeHtml(meta)}</div>` : ''}</div></div>`;
  }).join('');
  life.once('canvas-list', () => {
    life.listen(list, 'click', (event) => {
      const row = event.target.closest('[data-canvas-id]');
      if (row) openCanvas(Number(row.dataset.canvasId));
    });
    life.listen(list, 'keydown', (event) => {
      const row = event.target.closest('[data-canvas-id]');
      if (row && event.key === 'Enter') openCanvas(Number(row.dataset.canvasId));
    });
    life.listen(list, 'contextmenu', (event) => {
      const row = event.target.closest('[data-canvas-id]');
      if (!row) return;
      event.preventDefault();
      showCanvasMenu(Number(row.dataset.canvasId), event.clientX, event.clientY);
    });
  });
}

export async function loadCanvases() {
  const workspace = state.currentWorkspace;
  if (!workspace) return;
  let canvases = [];
  try {
    const answer = await rpc('canvas.list', { workspace_id: workspace.id });
    if (Array.isArray(answer)) canvases = answer;
  } catch (err) {
    console.warn('canvas.list failed:', err);
  }
  if (state.currentWorkspace !== workspace) return;
  state.canvases = canvases;
  renderCanvasList();
}

// ----- The menu ----------------------------------------------------------------------

let stopMenuOutside = null;

function closeCanvasMenu() {
  $(MENU_ID)?.remove();
  stopMenuOutside?.();
  stopMenuOutside = null;
}

function showCanvasMenu(id, x, y) {
  closeCanvasMenu();
  const canvas = state.canvases.find((c) => c.id === id);
  if (!canvas) return;
  const menu = document.createElement('div');
  menu.id = MENU_ID;
  menu.className = 'ctx-menu';
  let html = '<div class="ctx-item" data-menu-action="open"><i class="bi bi-box-arrow-up-right"></i> Open</div>'
    + '<div class="ctx-item" data-menu-action="copy"><i class="bi bi-link-45deg"></i> Copy link</div>';
  if (canvas.created_by === meId()) {
    html += '<div class="ctx-divider"></div><div class="ctx-item danger" data-menu-action="delete"><i class="bi bi-trash"></i> Delete</div>';
  }
  menu.innerHTML = html;
  const pos = menuPlacement(x, y, MENU_SIZE, { width: window.innerWidth, height: window.innerHeight });
  menu.style.left = `${pos.left}px`;
  menu.style.top = `${pos.top}px`;
  menu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-menu-action]');
    if (!item) return;
    closeCanvasMenu();
    if (item.dataset.menuAction === 'open') openCanvas(id);
    else if (item.dataset.menuAction === 'copy') copyCanvasLink(id);
    else if (item.dataset.menuAction === 'delete') deleteCanvas(canvas);
  });
  document.body.append(menu);
  // The next click anywhere closes it, its own items included (their
  // handler runs after this capturing one, on the detached menu).
  stopMenuOutside = closeOnOutside(life.listen, { isInside: () => false, close: closeCanvasMenu });
}

async function copyCanvasLink(id) {
  try {
    await navigator.clipboard.writeText(`${window.location.origin}${canvasUrl(id)}`);
    showToast('Link copied');
  } catch (err) {
    console.warn('copying the canvas link failed:', err);
  }
}

async function deleteCanvas(canvas) {
  if (!window.confirm(`Delete "${canvas.title || 'Untitled'}"?`)) return;
  try {
    await rpc('canvas.delete', { id: canvas.id });
    state.canvases = state.canvases.filter((c) => c.id !== canvas.id);
    renderCanvasList();
    announceCanvasChange();
    showToast('Canvas deleted');
  } catch (err) {
    showToast(`Delete failed: ${err.message}`, 'error');
  }
}

// ----- Creating ----------------------------------------------------------------------

// Creates a canvas, lists it first and opens it; the new canvas, or null.
async function createAndOpenCanvas() {
  if (!state.currentWorkspace) return null;
  const params = { workspace_id: state.currentWorkspace.id, title: UNTITLED_CANVAS };
  if (state.currentUser) params.created_by = state.currentUser.id;
  try {
    const canvas = await rpc('canvas.create', params);
    state.canvases = [canvas, ...state.canvases.filter((c) => c.id !== canvas.id)];
    renderCanvasList();
    announceCanvasChange();
    openCanvas(canvas.id);
    return canvas;
  } catch (err) {
    showToast(`Failed to create canvas: ${err.message}`, 'error');
    return null;
  }
}

export async function createCanvas() {
  await createAndOpenCanvas();
}

// ----- Other tabs ----------------------------------------------------------------------

let canvasChannel = null;
life.onEnd(() => {
  canvasChannel?.close();
  canvasChannel = null;
  stopMenuOutside = null;
  pickerTarget = 'main';
  previewCache.clear();
});

export function listenForCanvasChanges() {
  if (canvasChannel || typeof BroadcastChannel === 'undefined') return;
  try {
    canvasChannel = new BroadcastChannel(CANVAS_CHANNEL_NAME);
    canvasChannel.onmessage = (event) => {
      if (event.data && event.data.type === CANVAS_CHANGED) loadCanvases();
    };
  } catch {
    canvasChannel = null;
  }
}

// Other chat tabs refresh their lists too.
function announceCanvasChange() {
  try {
    canvasChannel?.postMessage({ type: CANVAS_CHANGED });
  } catch {
    // a closed channel: nothing to tell
  }
}

// ----- The picker ---------------------------------------------------------------------

let pickerTarget = 'main';

const composerInput = (target) => $(target === 'thread' ? 'thread-input' : 'msg-input');
const composerSend = (target) => $(target === 'thread' ? 'thread-send-btn' : 'send-btn');

export function showCanvasPicker(target = 'main') {
  pickerTarget = target === 'thread' ? 'thread' : 'main';
  const modal = $('canvas-picker-modal');
  if (!modal) return;
  modal.style.display = 'flex';
  const search = $('canvas-picker-search');
  if (search) search.value = '';
  renderPickerList('');
  wirePickerList();
  search?.focus();
}

export function hideCanvasPicker() {
  const modal = $('canvas-picker-modal');
  if (modal) modal.style.display = 'none';
}

export function filterCanvasPicker(query) {
  renderPickerList(typeof query === 'string' ? query : ($('canvas-picker-search')?.value || ''));
}

function renderPickerList(query) {
  const list = $('canvas-picker-list');
  if (!list) return;
  const matches = filterCanvases(state.canvases, query);
  let html = '<div class="canvas-picker-item create" data-picker-create="1"><i class="bi bi-plus-lg"></i> Create new canvas</div>';
  html += matches.length
    ? matches.map((c) => `<div class="canvas-picker-item" data-picker-canvas-id="${escapeHtml(c.id)}">`
      + `<i class="bi bi-file-earmark-richtext"></i><span>${escapeHtml(canvasTitle(c))}</span></div>`).join('')
    : '<div class="canvas-picker-empty">No canvases found</div>';
  list.innerHTML = html;
}

function wirePickerList() {
  const list = $('canvas-picker-list');
  if (!list) return;
  life.once('canvas-picker-list', () => life.listen(list, 'click', async (event) => {
    if (event.target.closest('[data-picker-create]')) {
      const target = pickerTarget;
      const canvas = await createAndOpenCanvas();
      // Only the canvas just made goes in; a failed create inserts nothing.
      if (canvas) insertCanvasTag(canvas.id, target);
      hideCanvasPicker();
      return;
    }
    const item = event.target.closest('[data-picker-canvas-id]');
    if (item) {
      insertCanvasTag(Number(item.dataset.pickerCanvasId), pickerTarget);
      hideCanvasPicker();
    }
  }));
}

function insertCanvasTag(id, target) {
  const input = composerInput(target);
  if (!input) return;
  const { value, caret } = insertAtSelection(input.value, input.selectionStart, input.selectionEnd, `[canvas:${id}]`);
  input.value = value;
  input.focus();
  input.setSelectionRange(caret, caret);
  // Drafts and auto-grow follow the input's own event.
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const send = composerSend(target);
  if (send && input.value.trim() !== '') send.disabled = false;
}

// ----- Cards in messages -------------------------------------------------------------------

const previewCache = new Map();

export function hydrateCanvasCards(root) {
  if (!root || !root.querySelectorAll) return;
  root.querySelectorAll('.canvas-card[data-canvas-id]').forEach((card) => {
    const id = parseInt(card.dataset.canvasId, 10);
    card.removeAttribute('data-canvas-id');
    card.addEventListener('click', (event) => event.stopPropagation());
    if (!Number.isFinite(id)) return;
    let preview = previewCache.get(id);
    if (!preview) {
      preview = rpc('canvas.get_preview', { id });
      previewCache.set(id, preview);
      // A failed preview is asked for again by the next card.
      preview.catch(() => previewCache.delete(id));
    }
    preview.then((p) => {
      if (!p) return;
      const title = card.querySelector('.canvas-card-title');
      if (title) title.textContent = p.title || UNTITLED_CANVAS;
      const subText = [p.creator_name, relativeTime(p.updated_at)].filter(Boolean).join(' · ');
      let sub = card.querySelector('.canvas-card-sub');
      if (!sub) {
        sub = document.createElement('span');
        sub.className = 'canvas-card-sub';
        (title || card).after(sub);
      }
      sub.textContent = subText;
    }).catch((err) => console.warn('canvas preview failed:', err));
  });
}
