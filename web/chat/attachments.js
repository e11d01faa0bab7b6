// Attachments: choosing and uploading files (with progress and cancel), the
// pending chips of each composer, removal, and downloads.

import { $, escapeHtml } from './dom.js';
import { formatSize } from './format.js';
import { rpc, rpcWithProgress } from './rpc.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';
import { ATTACHMENT_LIMIT_BYTES, RPC_BODY_LIMIT_BYTES, largestUploadBytes, uploadRequestBytes } from './upload_rules.js';

// Uploads in flight, per composer: { key, name, progress, abort, channelId }.
const uploading = { main: [], thread: [] };
let uploadKey = 0;
// The main composer's attachments belong to the channel they were chosen
// in: `state.pendingAttachments` holds the viewed channel's, the others
// wait here, so a file is never sent to a channel it was not attached in.
let mainChannelId = null;
const otherChannels = new Map(); // channelId -> attachment records
life.onEnd(() => {
  for (const target of ['main', 'thread']) {
    for (const entry of uploading[target]) entry.abort?.();
    uploading[target] = [];
    $(stripId(target))?.remove();
  }
  mainChannelId = null;
  otherChannels.clear();
});

// The main composer now belongs to `channelId`: its attachments come back.
export function switchPendingAttachments(channelId) {
  if (mainChannelId === channelId) return;
  if (mainChannelId !== null && state.pendingAttachments.length > 0) otherChannels.set(mainChannelId, state.pendingAttachments);
  state.pendingAttachments = otherChannels.get(channelId) || [];
  otherChannels.delete(channelId);
  mainChannelId = channelId;
  // The send button follows with the composer's draft (restoreDraft).
  renderPendingAttachments('main');
}

// Attachments that went out with a message leave every list.
export function dropSentAttachments(ids) {
  const sent = new Set(ids);
  if (sent.size === 0) return;
  state.pendingAttachments = state.pendingAttachments.filter((a) => !sent.has(a.id));
  for (const [channelId, list] of otherChannels) {
    const left = list.filter((a) => !sent.has(a.id));
    if (left.length > 0) otherChannels.set(channelId, left);
    else otherChannels.delete(channelId);
  }
  renderPendingAttachments('main');
}

// Uploads shown in a composer: the main one's of the viewed channel only.
const shownUploads = (target) => (target === 'main'
  ? uploading.main.filter((u) => u.channelId === mainChannelId)
  : uploading[target]);

const listKey = (target) => (target === 'thread' ? 'threadPendingAttachments' : 'pendingAttachments');
const inputId = (target) => (target === 'thread' ? 'thread-input' : 'msg-input');
const buttonId = (target) => (target === 'thread' ? 'thread-send-btn' : 'send-btn');
const stripId = (target) => (target === 'thread' ? 'pending-attachments-thread' : 'pending-attachments');

function updateButton(target) {
  const input = $(inputId(target));
  const btn = $(buttonId(target));
  if (input && btn) btn.disabled = !(input.value.trim() || state[listKey(target)].length > 0);
}

export function renderPendingAttachments(target = 'main') {
  const list = state[listKey(target)];
  const inFlight = shownUploads(target);
  let strip = $(stripId(target));
  if (list.length === 0 && inFlight.length === 0) {
    strip?.remove();
    return;
  }
  if (!strip) {
    const box = $(inputId(target))?.closest('.composer-box');
    if (!box) return;
    strip = document.createElement('div');
    strip.id = stripId(target);
    strip.className = 'pending-attachments';
    strip.dataset.target = target;
    box.prepend(strip);
    strip.addEventListener('click', (event) => {
      const cancel = event.target.closest('[data-upload-key]');
      if (cancel) {
        cancelUpload(strip.dataset.target, Number(cancel.dataset.uploadKey));
        return;
      }
      const remove = event.target.closest('[data-att-id]');
      if (remove) removePending(strip.dataset.target, Number(remove.dataset.attId));
    });
  }
  strip.innerHTML = list.map((a) => `<span class="attachment-chip"><i class="bi bi-paperclip"></i>`
    + `<span class="attachment-chip-name">${escapeHtml(a.filename)}</span>`
    + `<button type="button" class="attachment-chip-remove" data-att-id="${escapeHtml(a.id)}" title="Remove">×</button></span>`).join('')
    + inFlight.map((u) => `<span class="attachment-chip uploading"><i class="bi bi-cloud-arrow-up"></i>`
    + `<span class="attachment-chip-name">${escapeHtml(u.name)}</span> <span class="attachment-chip-progress">${Math.floor(u.progress * 100)}%</span>`
    + `<button type="button" class="attachment-chip-remove" data-upload-key="${u.key}" title="Cancel upload">×</button></span>`).join('');
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result || '');
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

async function uploadOne(target, file) {
  if (file.size > ATTACHMENT_LIMIT_BYTES) {
    showToast(`File "${file.name}" too large (max 25MB)`, 'error');
    return;
  }
  const workspaceId = state.currentWorkspace ? state.currentWorkspace.id : null;
  const type = file.type || 'application/octet-stream';
  // The request carries the file as Base64: refuse before reading what the
  // RPC route would not accept.
  const requestBytes = uploadRequestBytes({ size: file.size, name: file.name, type, workspaceId });
  if (requestBytes > RPC_BODY_LIMIT_BYTES) {
    const overhead = requestBytes - 4 * Math.ceil(file.size / 3);
    showToast(`File "${file.name}" too large to upload (max ${formatSize(largestUploadBytes(overhead))})`, 'error');
    return;
  }
  const entry = {
    key: ++uploadKey, name: file.name, progress: 0, abort: null, cancelled: false,
    channelId: target === 'main' ? mainChannelId : null,
  };
  uploading[target].push(entry);
  renderPendingAttachments(target);
  try {
    const data = await readBase64(file);
    if (entry.cancelled) return;
    const params = { filename: file.name, data, mime_type: type };
    if (workspaceId !== null) params.workspace_id = workspaceId;
    const call = rpcWithProgress('attachment.upload', params, (p) => {
      entry.progress = p;
      const label = $(stripId(target))?.querySelector(`[data-upload-key="${entry.key}"]`)?.previousElementSibling;
      if (label) label.textContent = `${Math.floor(p * 100)}%`;
    });
    entry.abort = call.abort;
    const record = await call.promise;
    if (!record || record.id === undefined) throw new Error('no attachment record');
    if (target === 'main' && entry.channelId !== mainChannelId) {
      // Chosen in a channel the reader has left meanwhile: it waits there.
      otherChannels.set(entry.channelId, [...(otherChannels.get(entry.channelId) || []), record]);
    } else {
      state[listKey(target)].push(record);
    }
  } catch (err) {
    if (!entry.cancelled && !err.cancelled) {
      console.warn('attachment.upload failed:', err);
      showToast(`Failed to upload "${file.name}"`, 'error');
    }
  } finally {
    uploading[target] = uploading[target].filter((u) => u !== entry);
    renderPendingAttachments(target);
    updateButton(target);
  }
}

function cancelUpload(target, key) {
  const entry = uploading[target].find((u) => u.key === key);
  if (!entry) return;
  entry.cancelled = true;
  if (entry.abort) entry.abort();
  uploading[target] = uploading[target].filter((u) => u !== entry);
  renderPendingAttachments(target);
}

export function showAttachmentPicker(target) {
  const which = target === 'thread' ? 'thread' : 'main';
  const input = document.createElement('input');
  input.type = 'file';
  input.multiple = true;
  input.style.display = 'none';
  input.addEventListener('change', async () => {
    const files = [...(input.files || [])];
    input.remove();
    for (const file of files) await uploadOne(which, file);
  });
  document.body.append(input);
  input.click();
}

async function removePending(target, id) {
  const key = listKey(target);
  const record = state[key].find((a) => a.id === id);
  state[key] = state[key].filter((a) => a.id !== id);
  renderPendingAttachments(target);
  updateButton(target);
  try {
    await rpc('attachment.delete', { id });
  } catch (err) {
    console.warn('attachment.delete failed:', err);
    showToast(`Couldn’t remove “${(record && record.filename) || 'attachment'}” right now — will be cleaned up automatically`, 'error');
  }
}

export const removePendingAttachment = (id) => removePending('main', id);
export const removeThreadPendingAttachment = (id) => removePending('thread', id);

// Drops a composer's pending uploads (the thread closed): asks the backend to
// delete each, without retrying.
export function discardPending(target) {
  for (const u of uploading[target]) {
    u.cancelled = true;
    if (u.abort) u.abort();
  }
  uploading[target] = [];
  const key = listKey(target);
  for (const a of state[key]) {
    rpc('attachment.delete', { id: a.id }).catch((err) => console.warn('attachment.delete failed:', err));
  }
  state[key] = [];
  $(stripId(target))?.remove();
}

export async function downloadAttachment(id, name) {
  try {
    const att = await rpc('attachment.get', { id, include_data: true });
    if (!att || typeof att.data !== 'string') throw new Error('no data');
    const binary = atob(att.data);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    const blob = new Blob([bytes], { type: att.mime_type || 'application/octet-stream' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name || att.filename || 'download';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (err) {
    console.warn('download failed:', err);
    showToast('Download failed', 'error');
  }
}
