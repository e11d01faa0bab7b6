// Side panels the feed and the socket rely on: the canvas list and cards,
// and the mention poll behind the bell badge.

import { $, escapeHtml } from './dom.js';
import { BASE_PATH } from './config.js';
import { hooks } from './hooks.js';
import { rpc } from './rpc.js';
import { state } from './state.js';
import { updateUnreadCounts } from './channels.js';

// ----- Canvases ---------------------------------------------------------------------

export function openCanvas(id) {
  window.open(`${BASE_PATH}/canvas/${encodeURIComponent(id)}`, '_blank', 'noopener');
}

function renderCanvasList() {
  const list = $('canvas-list');
  if (!list) return;
  const me = state.currentUser ? state.currentUser.id : null;
  list.innerHTML = state.canvases.map((c) => {
    const mine = c.created_by === me;
    return `<div class="canvas-item" data-canvas-id="${escapeHtml(c.id)}"><i class="bi ${mine ? 'bi-file-earmark-richtext' : 'bi-file-earmark-person'}"></i>`
      + `<div class="canvas-info"><div class="canvas-title">${escapeHtml(c.title || 'Untitled canvas')}</div></div></div>`;
  }).join('');
  if (!list.dataset.listening) {
    list.dataset.listening = '1';
    list.addEventListener('click', (event) => {
      const row = event.target.closest('[data-canvas-id]');
      if (row) openCanvas(Number(row.dataset.canvasId));
    });
  }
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

const previewCache = new Map();

export function hydrateCanvasCards(root) {
  if (!root || !root.querySelectorAll) return;
  root.querySelectorAll('.canvas-card[data-canvas-id]').forEach((card) => {
    const id = Number(card.dataset.canvasId);
    card.removeAttribute('data-canvas-id');
    card.addEventListener('click', (event) => event.stopPropagation());
    let preview = previewCache.get(id);
    if (!preview) {
      preview = rpc('canvas.get_preview', { id });
      previewCache.set(id, preview);
      preview.catch(() => previewCache.delete(id));
    }
    preview.then((p) => {
      if (!p) return;
      const title = card.querySelector('.canvas-card-title');
      if (title) title.textContent = p.title || 'Untitled canvas';
      const subText = [p.creator_name, p.updated_at].filter(Boolean).join(' · ');
      let sub = card.querySelector('.canvas-card-sub');
      if (!sub) {
        sub = document.createElement('span');
        sub.className = 'canvas-card-sub';
        card.append(sub);
      }
      sub.textContent = subText;
    }).catch(() => {});
  });
}

// ----- Mentions -----------------------------------------------------------------------

export async function pollNotifications() {
  if (!state.currentUser) return;
  const mentions = await rpc('mention.list', { user_id: state.currentUser.id, unread_only: true });
  state._unreadMentions = Array.isArray(mentions) ? mentions : [];
  const badge = $('notif-badge');
  if (badge) {
    const n = state._unreadMentions.length;
    badge.textContent = n > 99 ? '99+' : String(n);
    badge.style.display = n > 0 ? '' : 'none';
  }
  await updateUnreadCounts();
}

export function installPanelHooks() {
  hooks.loadCanvases = loadCanvases;
  hooks.hydrateCanvasCards = hydrateCanvasCards;
  hooks.pollNotifications = pollNotifications;
}
