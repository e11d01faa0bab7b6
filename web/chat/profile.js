// The profile popover: opened from an avatar or author name in any message
// row, with presence, contact details and "Send DM".

import { $, avatarHtml, escapeHtml } from './dom.js';
import { startDm } from './dms.js';
import { popoverPlacement } from './panel_rules.js';
import { state } from './state.js';
import { life } from './lifetime.js';
import { closeOnOutside } from '../shared/outside_click.js';
import { setClosePath } from './overlay.js';

const POPOVER_ID = 'user-profile-popover';
let anchorEl = null;
let stopOutside = null;
life.onEnd(() => {
  anchorEl = null;
  stopOutside = null;
});

function closePopover() {
  $(POPOVER_ID)?.remove();
  anchorEl = null;
  stopOutside?.();
  stopOutside = null;
}

function presenceOf(user) {
  const p = state.presence[user.id];
  return (p && p.status) || user.status || 'offline';
}

export function showUserProfilePopover(userId, anchor) {
  closePopover();
  const user = state.users.find((u) => u.id === Number(userId));
  if (!user) return;
  const status = presenceOf(user);
  const own = state.currentUser && state.currentUser.id === user.id;
  let html = `<div class="profile-head">${avatarHtml(user.name, { cls: 'avatar-lg' })}<div>`
    + `<div class="profile-name">${escapeHtml(user.name)}</div>`
    + `<div class="profile-status">${status === 'online' ? '<span class="online-dot"></span>' : ''}${escapeHtml(status)}</div>`
    + '</div></div>';
  if (user.email) html += `<div class="profile-row profile-email"><i class="bi bi-envelope"></i> ${escapeHtml(user.email)}</div>`;
  if (user.alias) html += `<div class="profile-row profile-alias"><i class="bi bi-at"></i> ${escapeHtml(user.alias)}</div>`;
  if (user.status_text) html += `<div class="profile-row profile-status-text">"${escapeHtml(user.status_text)}"</div>`;
  html += '<div class="profile-actions">'
    + (own ? '' : '<button type="button" class="btn btn-primary btn-sm" data-profile-action="dm">Send DM</button>')
    + '<button type="button" class="btn btn-sm" data-profile-action="close">Close</button></div>';
  const pop = document.createElement('div');
  pop.id = POPOVER_ID;
  pop.className = 'user-profile-popover';
  setClosePath(pop, closePopover); // Escape closes it this way too
  pop.innerHTML = html;
  pop.style.visibility = 'hidden';
  document.body.append(pop);
  if (anchor && anchor.getBoundingClientRect) {
    const rect = pop.getBoundingClientRect();
    const pos = popoverPlacement(anchor.getBoundingClientRect(), { width: rect.width, height: rect.height },
      { width: window.innerWidth, height: window.innerHeight });
    pop.style.left = `${pos.left}px`;
    pop.style.top = `${pos.top}px`;
  }
  pop.style.visibility = '';
  anchorEl = anchor || null;
  pop.addEventListener('click', (event) => {
    const btn = event.target.closest('[data-profile-action]');
    if (!btn) return;
    closePopover();
    if (btn.dataset.profileAction === 'dm') startDm(user.id);
  });
  stopOutside = closeOnOutside(life.listen, {
    type: 'mousedown',
    isInside: (target) => pop.contains(target) || !!(anchorEl && anchorEl.contains(target)),
    close: closePopover,
  });
}

// Avatars and author names of feed and thread rows (one listener each).
export function initProfileClicks() {
  for (const id of ['messages-container', 'thread-messages']) {
    life.listen($(id), 'click', (event) => {
      const target = event.target.closest('.msg-avatar[data-user-id], .msg-author[data-user-id]');
      if (!target || !target.closest('.message')) return;
      event.stopPropagation();
      showUserProfilePopover(Number(target.dataset.userId), target);
    });
  }
}
