// The messages tab: a channel's newest messages, posting as any user, and
// the channel socket that appends what arrives.

import { BASE_PATH } from './config.js';
import { MESSAGES_PER_CHANNEL } from './constants.js';
import { byId, escapeHtml, fillSelect, setValue, value } from './dom.js';
import { formatDateTime, userOptionText } from './format.js';
import { renderInto } from './markdown.js';
import { openMarkdownEditor } from './md_editor.js';
import { rpcCall } from './rpc.js';
import { loadStats } from './stats.js';
import { state } from './state.js';
import { findById } from './table.js';
import { showToast, toastError } from './toast.js';
import { showCtxMenu } from './context_menu.js';
import { fetchWorkspaces, fillWorkspaceSelect, selectedWorkspace } from './workspace_select.js';

const NO_CHANNEL_TEXT = 'Select a workspace and channel to view messages';

// ---- selects ----

export async function fillUserSelect() {
  try {
    state.users = (await rpcCall('user.list')) || [];
    fillSelect(byId('msg-user-select'), 'Post as...', state.users.map((u) => [u.id, userOptionText(u)]));
  } catch {
    // the select keeps its options
  }
}

async function fillChannelSelect() {
  const ws = selectedWorkspace('msg-ws-select');
  const select = byId('msg-ch-select');
  if (ws === null) {
    fillSelect(select, 'Select channel...', []);
    return;
  }
  const channels = (await rpcCall('channel.list', { workspace_id: ws })) || [];
  fillSelect(select, 'Select channel...', channels.map((c) => [c.id, `#${c.name}`]));
}

// ---- cards ----

function setSocketStatus(text, colorClass) {
  const el = byId('ws-status');
  if (!el) return;
  el.textContent = text;
  el.classList.remove('c-green', 'c-red');
  if (colorClass) el.classList.add(colorClass);
}

function messageCard(m) {
  const card = document.createElement('div');
  card.className = m.deleted_at ? 'msg-card deleted' : 'msg-card';
  card.dataset.id = String(m.id);
  const author = findById(state.users, m.user_id);
  const badges = [
    m.deleted_at ? '<span class="badge-soft badge-red">deleted</span>' : '',
    m.edited_at ? '<span class="badge-soft badge-yellow">edited</span>' : '',
    m.thread_id ? '<span class="badge-soft badge-blue">reply</span>' : '',
  ].join('');
  const head = document.createElement('div');
  head.className = 'msg-card-head';
  head.innerHTML = `<span class="msg-card-author"${author ? ` title="${escapeHtml(author.name)}"` : ''}>${escapeHtml(m.user_id ?? '')}</span>`
    + `<span class="msg-card-time">${escapeHtml(formatDateTime(m.created_at))}</span>${badges}`;
  const body = document.createElement('div');
  body.className = 'markdown-body msg-card-body';
  card.append(head, body);
  return { card, body };
}

function scrollToEnd(list) {
  list.scrollTop = list.scrollHeight;
}

function appendMessage(list, m) {
  const { card, body } = messageCard(m);
  list.appendChild(card);
  return renderInto(body, m.content ?? '');
}

// ---- channel socket ----

function closeChannelSocket() {
  const socket = state.channelSocket;
  state.channelSocket = null;
  if (socket) socket.close();
}

function openChannelSocket(channelId) {
  const current = state.channelSocket;
  if (current && current.channelId === channelId
      && (current.readyState === WebSocket.CONNECTING || current.readyState === WebSocket.OPEN)) return;
  closeChannelSocket();
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  let socket;
  try {
    socket = new WebSocket(`${scheme}//${window.location.host}${BASE_PATH}/ws/${encodeURIComponent(channelId)}`);
  } catch {
    setSocketStatus('Disconnected', 'c-red');
    return;
  }
  socket.channelId = channelId;
  state.channelSocket = socket;
  socket.addEventListener('open', () => {
    if (state.channelSocket === socket) setSocketStatus('Connected to real-time channel', 'c-green');
  });
  socket.addEventListener('message', (event) => {
    if (state.channelSocket !== socket) return;
    let m;
    try {
      m = JSON.parse(event.data);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || m.id === undefined) return;
    if (m.channel_id !== undefined && String(m.channel_id) !== String(channelId)) return;
    const list = byId('msg-list');
    if (!list || list.querySelector(`.msg-card[data-id="${CSS.escape(String(m.id))}"]`)) return;
    list.querySelector(':scope > .empty-row')?.remove();
    state.messages.push(m);
    appendMessage(list, m);
    scrollToEnd(list);
  });
  socket.addEventListener('close', () => {
    if (state.channelSocket === socket) setSocketStatus('Disconnected', 'c-red');
  });
}

// ---- loading ----

export async function showMessages() {
  const list = byId('msg-list');
  const channel = value('msg-ch-select');
  if (!channel) {
    closeChannelSocket();
    setSocketStatus('', null);
    state.messages = [];
    if (list) list.innerHTML = `<div class="empty-row">${escapeHtml(NO_CHANNEL_TEXT)}</div>`;
    return;
  }
  try {
    state.messages = (await rpcCall('message.list', { channel_id: Number(channel), limit: MESSAGES_PER_CHANNEL })) || [];
  } catch (err) {
    showToast(`Failed to load messages: ${err.message}`, 'danger');
    return;
  }
  if (!list || value('msg-ch-select') !== channel) return; // another channel was chosen meanwhile
  if (state.messages.length === 0) {
    list.innerHTML = '<div class="empty-row">No messages in this channel</div>';
  } else {
    list.replaceChildren();
    await Promise.all(state.messages.map((m) => appendMessage(list, m)));
  }
  scrollToEnd(list);
  openChannelSocket(channel);
}

// The tab's loader: the selects (keeping their choices), then the messages.
export async function loadMessages() {
  try {
    await fetchWorkspaces();
    fillWorkspaceSelect('msg-ws-select');
    await Promise.all([fillChannelSelect(), fillUserSelect()]);
  } catch (err) {
    showToast(`Failed to load messages: ${err.message}`, 'danger');
    return;
  }
  await showMessages();
}

async function onWorkspaceChange() {
  try {
    await fillChannelSelect();
  } catch (err) {
    showToast(`Failed to load channels: ${err.message}`, 'danger');
  }
  await showMessages();
}

// ---- actions ----

export async function sendMessage() {
  const channel = value('msg-ch-select');
  if (!channel) {
    showToast('Select a channel', 'warning');
    return;
  }
  const user = value('msg-user-select');
  if (!user) {
    showToast('Select a user', 'warning');
    return;
  }
  const content = value('msg-input').trim();
  if (!content) return;
  try {
    await rpcCall('message.send', { channel_id: Number(channel), user_id: Number(user), content });
    setValue('msg-input', '');
    await Promise.allSettled([showMessages(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export function editMessage(id) {
  const m = findById(state.messages, id);
  if (!m) return;
  openMarkdownEditor({ mode: 'message', docId: m.id, title: '', source: m.content ?? '', onSaved: showMessages });
}

export async function deleteMessage(id) {
  if (!window.confirm('Delete this message permanently?')) return;
  try {
    await rpcCall('message.delete', { id: Number(id) });
    showToast('Message deleted', 'success');
    await Promise.allSettled([showMessages(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export function messageIsDeleted(id) {
  return Boolean(findById(state.messages, id)?.deleted_at);
}

export function wireMessages() {
  byId('msg-ws-select')?.addEventListener('change', onWorkspaceChange);
  byId('msg-ch-select')?.addEventListener('change', showMessages);
  byId('msg-input')?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      sendMessage();
    }
  });
  byId('msg-list')?.addEventListener('contextmenu', (event) => {
    const card = event.target.closest('.msg-card[data-id]');
    if (card) showCtxMenu(event, 'message', card.dataset.id);
  });
}
