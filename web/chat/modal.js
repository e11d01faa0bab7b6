// Dialogs built in script: an overlay of class modal-overlay holding a box
// with header, body and footer. One of each id at a time; a click on the
// backdrop, the close button or Escape closes it through the overlay's one
// close path (overlay.js).

import { closeOverlay, setClosePath } from './overlay.js';

export function closeModal(id) {
  closeOverlay(document.getElementById(id));
}

// Opens (or replaces) the dialog `id`. `body` and `footer` are HTML strings
// whose values the caller has escaped. Returns the overlay element.
export function openModal(id, { title, body = '', footer = '', wide = false, onClose = null }) {
  closeModal(id);
  const overlay = document.createElement('div');
  overlay.id = id;
  overlay.className = 'modal-overlay';
  const box = document.createElement('div');
  box.className = `modal-box${wide ? ' wide' : ''}`;
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-label', title);
  const header = document.createElement('div');
  header.className = 'modal-header';
  const heading = document.createElement('span');
  heading.className = 'modal-title';
  heading.textContent = title;
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'modal-close';
  close.title = 'Close';
  close.dataset.modalClose = '1';
  close.innerHTML = '<i class="bi bi-x-lg"></i>';
  header.append(heading, close);
  const bodyEl = document.createElement('div');
  bodyEl.className = 'modal-body';
  bodyEl.innerHTML = body;
  box.append(header, bodyEl);
  if (footer) {
    const footerEl = document.createElement('div');
    footerEl.className = 'modal-footer';
    footerEl.innerHTML = footer;
    box.append(footerEl);
  }
  overlay.append(box);
  setClosePath(overlay, onClose);
  overlay.addEventListener('mousedown', (event) => {
    overlay.dataset.pressedBackdrop = event.target === overlay ? '1' : '';
  });
  overlay.addEventListener('click', (event) => {
    // A drag that began inside the box and ended on the backdrop is no backdrop click.
    const backdrop = event.target === overlay && overlay.dataset.pressedBackdrop !== '';
    if (backdrop || event.target.closest('[data-modal-close]')) overlay.closeOverlay();
  });
  document.body.append(overlay);
  return overlay;
}
