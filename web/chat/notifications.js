// Mentions: the poll behind the bell badge, desktop notifications for new
// mentions while the page is hidden, and the bell dropdown.

import { $, escapeHtml } from './dom.js';
import { selectChannel, updateUnreadCounts } from './channels.js';
import { unreadLabel } from './format.js';
import {
  dropdownPlacement, mayNotify, mentionFacts, newMentions, notificationText,
} from './panel_rules.js';
import { rpc } from './rpc.js';
import { state } from './state.js';
import { life } from './lifetime.js';
import { closeOnOutside } from '../shared/outside_click.js';
import { setClosePath } from './overlay.js';

const DROPDOWN_ID = 'notif-dropdown';

// Mentions this page has already shown a notification for (the poll and the
// live event both report a new one).
const notified = new Set();
// Polls overlap (timer, socket events, reconnects): only the newest one's
// answer is applied, so an older list never replaces a newer one.
let pollSeq = 0;
let stopDropdownOutside = null;
life.onEnd(() => {
  notified.clear();
  pollSeq += 1;
  stopDropdownOutside = null;
});

const hasNotifications = () => typeof window.Notification !== 'undefined';

export function maybeRequestNotificationPermission() {
  if (!hasNotifications() || Notification.permission !== 'default') return;
  try {
    const asked = Notification.requestPermission();
    if (asked && asked.catch) asked.catch(() => {});
  } catch {
    // refused or unsupported: nothing changes
  }
}

function renderBadge(count) {
  const badge = $('notif-badge');
  if (!badge) return;
  const label = unreadLabel(count);
  badge.textContent = label || '0';
  badge.style.display = label ? '' : 'none';
}

export async function pollNotifications() {
  if (!state.currentUser) return;
  const seq = ++pollSeq;
  try {
    const answer = await rpc('mention.list', { user_id: state.currentUser.id, unread_only: true });
    if (seq !== pollSeq) return;
    const mentions = Array.isArray(answer) ? answer : [];
    for (const mention of newMentions(state.unreadMentions, mentions)) maybeShowMentionNotification(mention);
    renderBadge(mentions.length);
    state.unreadMentions = mentions;
    if ($(DROPDOWN_ID)) renderDropdown($(DROPDOWN_ID));
  } catch (err) {
    console.warn('mention poll failed:', err);
  }
  await updateUnreadCounts();
}

export function maybeShowMentionNotification(mention) {
  if (!mention || !hasNotifications()) return;
  const facts = mentionFacts(mention);
  const viewed = state.currentChannel ? state.currentChannel.id : null;
  if (!mayNotify({
    permission: Notification.permission,
    hidden: document.visibilityState === 'hidden',
    focused: document.hasFocus(),
    viewedChannelId: viewed,
    channelId: facts.channelId,
  })) return;
  if (facts.id !== undefined && facts.id !== null) {
    if (notified.has(facts.id)) return;
    notified.add(facts.id);
  }
  const sender = state.users.find((u) => u.id === facts.senderId);
  const channel = state.channels.find((c) => c.id === facts.channelId);
  const { title, body } = notificationText({
    senderName: sender && sender.name,
    channelName: channel && channel.name,
    content: facts.content,
  });
  let notification;
  try {
    // One tag per mention: several open tabs show it once.
    notification = new Notification(title, {
      body,
      tag: `mention-${facts.id ?? Date.now()}`,
      data: { messageId: facts.messageId, channelId: facts.channelId },
    });
  } catch (err) {
    console.warn('desktop notification failed:', err);
    return;
  }
  notification.onclick = () => {
    window.focus();
    if (channel && state.channels.some((c) => c.id === channel.id)) selectChannel(channel.id);
    notification.close();
  };
}

// ----- The bell dropdown ------------------------------------------------------------------

function closeDropdown() {
  $(DROPDOWN_ID)?.remove();
  stopDropdownOutside?.();
  stopDropdownOutside = null;
}

function renderDropdown(dropdown) {
  const mentions = Array.isArray(state.unreadMentions) ? state.unreadMentions : [];
  if (mentions.length === 0) {
    dropdown.innerHTML = '<div class="notif-empty">No new notifications</div>';
    return;
  }
  dropdown.innerHTML = mentions.map((m, index) => `<div class="notif-item" data-notif-index="${index}">`
    + `<div class="notif-item-title">${escapeHtml(m.sender_name || 'Someone')} mentioned you</div>`
    + `<div class="notif-item-text">${escapeHtml(m.content || '')}</div>`
    + `<div class="notif-item-time">${escapeHtml(m.created_at || '')}</div></div>`).join('')
    + '<div class="notif-mark-all" data-notif-mark-all="1">Mark all as read</div>';
}

export function showNotifications() {
  if ($(DROPDOWN_ID)) {
    closeDropdown();
    return;
  }
  const dropdown = document.createElement('div');
  dropdown.id = DROPDOWN_ID;
  dropdown.className = 'notif-dropdown';
  setClosePath(dropdown, closeDropdown); // Escape closes it this way too
  renderDropdown(dropdown);
  const bell = $('notif-btn');
  if (bell) {
    const pos = dropdownPlacement(bell.getBoundingClientRect());
    dropdown.style.top = `${pos.top}px`;
    dropdown.style.left = `${pos.left}px`;
  }
  dropdown.addEventListener('click', (event) => {
    if (event.target.closest('[data-notif-mark-all]')) {
      markAllRead();
      return;
    }
    const item = event.target.closest('[data-notif-index]');
    if (item) openMention(state.unreadMentions[Number(item.dataset.notifIndex)]);
  });
  document.body.append(dropdown);
  stopDropdownOutside = closeOnOutside(life.listen, {
    isInside: (target) => dropdown.contains(target) || !!(bell && bell.contains(target)),
    close: closeDropdown,
  });
}

async function openMention(mention) {
  closeDropdown();
  if (!mention) return;
  try {
    await rpc('mention.mark_read', { mention_id: mention.id });
  } catch (err) {
    console.warn('mention.mark_read failed:', err);
  }
  const channelId = mention.channel_id ?? mentionFacts(mention).channelId;
  if (state.channels.some((c) => c.id === channelId)) await selectChannel(channelId);
  await pollNotifications();
}

async function markAllRead() {
  closeDropdown();
  if (!state.currentUser) return;
  try {
    await rpc('mention.mark_read', { user_id: state.currentUser.id });
  } catch (err) {
    console.warn('mention.mark_read failed:', err);
  }
  await pollNotifications();
}
