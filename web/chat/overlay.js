// The chat client's dialogs: overlays of class modal-overlay holding a box
// with a header, a body and an optional footer. One of each id at a time.
// A click on the backdrop, on the close button or on anything marked
// data-overlay-close, and Escape (the keyboard module closes the first one
// open), all go through the overlay's one close path, so its onClose runs
// whichever way it went.

export function setClosePath(overlay, onClose) {
  overlay.closeOverlay = () => {
    overlay.remove();
    if (onClose) onClose();
  };
}

// Opens (or replaces) the dialog `id`. `body` and `footer` are HTML strings
// whose outside values the caller has escaped. Returns the overlay element.
export function openOverlay(id, { title, body = '', footer = '', wide = false, onClose = null }) {
  closeOverlayById(id);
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
  close.dataset.overlayClose = '';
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
  // Where the last press began (null: no press, as for a click made in script).
  let pressedBackdrop = null;
  overlay.addEventListener('mousedown', (event) => {
    pressedBackdrop = event.target === overlay;
  });
  overlay.addEventListener('click', (event) => {
    // A drag that began inside the box and ended on the backdrop is no backdrop click.
    const backdrop = event.target === overlay && pressedBackdrop !== false;
    if (backdrop || event.target.closest('[data-overlay-close]')) overlay.closeOverlay();
  });
  document.body.append(overlay);
  return overlay;
}

export function closeOverlay(el) {
  if (!el) return;
  if (typeof el.closeOverlay === 'function') el.closeOverlay();
  else el.remove();
}

export function closeOverlayById(id) {
  closeOverlay(document.getElementById(id));
}

// Closes the first open overlay; true when there was one.
export function closeFirstOverlay() {
  const first = document.querySelector('.modal-overlay');
  if (!first) return false;
  closeOverlay(first);
  return true;
}
