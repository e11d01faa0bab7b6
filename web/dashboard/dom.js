// The few element helpers every module uses.

import { escapeHtml } from '../shared/html.js';

export { escapeHtml };

export const byId = (id) => document.getElementById(id);

export function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

// A table body holding one message row across `colspan` columns.
export function emptyRow(tbody, colspan, text) {
  if (!tbody) return;
  tbody.innerHTML = `<tr><td colspan="${colspan}" class="empty-row">${escapeHtml(text)}</td></tr>`;
}

function modalInstance(id) {
  const el = byId(id);
  if (!el || typeof bootstrap === 'undefined' || !bootstrap.Modal) return null;
  return bootstrap.Modal.getOrCreateInstance(el);
}

export function showModal(id) {
  modalInstance(id)?.show();
}

export function hideModal(id) {
  modalInstance(id)?.hide();
}

export function value(id) {
  const el = byId(id);
  return el ? el.value : '';
}

export function setValue(id, text) {
  const el = byId(id);
  if (el) el.value = text ?? '';
}

// The selected values of a multi-select.
export function selectedValues(select) {
  return select ? Array.from(select.selectedOptions, (o) => o.value) : [];
}

// Replaces a select's options with a placeholder (value "") and the given
// [value, text] pairs, keeping the selection when it is still offered.
export function fillSelect(select, placeholder, options, keep = select ? select.value : '') {
  if (!select) return;
  let html = placeholder === null ? '' : `<option value="">${escapeHtml(placeholder)}</option>`;
  for (const [val, text] of options) {
    html += `<option value="${escapeHtml(val)}">${escapeHtml(text)}</option>`;
  }
  select.innerHTML = html;
  if (keep !== '' && options.some(([val]) => String(val) === String(keep))) select.value = String(keep);
}

export function errorMessage(err) {
  return err && err.message ? err.message : String(err);
}
