// Overlays of class modal-overlay: one of each id at a time, closed by a
// click on the backdrop or by Escape (the keyboard module closes the first).
// Every way of closing one goes through its closeOverlay, so its onClose
// runs whichever way it went (modal.js builds its dialogs on the same path).

import { escapeHtml } from './dom.js';

// Gives `overlay` its one close path.
export function setClosePath(overlay, onClose) {
  overlay.closeOverlay = () => {
    overlay.remove();
    if (onClose) onClose();
  };
}

// Builds and shows an overlay; `body` is trusted markup built by the caller
// (every outside value already escaped). Returns the overlay element.
export function openOverlay(id, { title, body = '', footer = '', wide = false, onClose = null }) {
  document.getElementById(id)?.remove();
  const overlay = document.createElement('div');
  overlay.id = id;
  overlay.className = 'modal-overlay';
  overlay.innerHTML = `<div class="modal-box${wide ? ' wide' : ''}" role="dialog" aria-modal="true" aria-label="${escapeHtml(title)}">`
    + `<div class="modal-header"><span>${escapeHtml(title)}</span>`
    + '<button type="button" class="modal-close" data-overlay-close title="Close"><i class="bi bi-x-lg"></i></button></div>'
    + `<div class="modal-body">${body}</div>${footer ? `<div class="modal-footer">${footer}</div>` : ''}</div>`;
  setClosePath(overlay, onClose);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay || event.target.closest('[data-overlay-close]')) overlay.closeOverlay();
  });
  document.body.append(overlay);
  return overlay;
}

export function closeOverlay(el) {
  if (!el) return;
  if (typeof el.closeOverlay === 'function') el.closeOverlay();
  else el.remove();
}

// Closes the first open overlay; true when there was one.
export function closeFirstOverlay() {
  const first = document.querySelector('.modal-overlay');
  if (!first) return false;
  closeOverlay(first);
  return true;
}
