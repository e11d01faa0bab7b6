// Notices in the corner: success, warning, danger (or error) and info
// (web/shared/toast.js).

import { showToastIn } from '../shared/toast.js';
import { TOAST_FADE_MS, TOAST_VISIBLE_MS } from './constants.js';
import { byId, escapeHtml } from './dom.js';

const ICONS = {
  error: 'bi-exclamation-circle',
  danger: 'bi-exclamation-circle',
  success: 'bi-check-circle',
  warning: 'bi-exclamation-triangle',
};

export function showToast(message, type = 'info') {
  return showToastIn(byId('toast-container'), {
    className: `toast toast-${type}`,
    role: 'status',
    html: `<i class="bi ${ICONS[type] || 'bi-info-circle'}"></i><span>${escapeHtml(message)}</span>`,
    visibleMs: TOAST_VISIBLE_MS,
    fadeMs: TOAST_FADE_MS,
    fade: (toast) => toast.classList.add('fade-out'),
  });
}

export const toastError = (err) => showToast(`Error: ${err && err.message ? err.message : err}`, 'danger');
