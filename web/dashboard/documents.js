// The documents tab: the documents of the selected workspace, the create and
// edit dialogs with their live previews, the detail panel, delete.

import { MODAL_HANDOVER_MS } from './constants.js';
import { documentPreview } from './document_rules.js';
import { byId, hideModal, setText, setValue, showModal, value } from './dom.js';
import { formatDateTime } from './format.js';
import { renderInto } from './markdown.js';
import { openMarkdownEditor } from './md_editor.js';
import { rpcCall } from './rpc.js';
import { loadStats } from './stats.js';
import { state } from './state.js';
import { actionsCell, createdCell, drawRows, messageRow, nameCell, rowOpen, textCell, wireTable } from './table.js';
import { showToast, toastError } from './toast.js';
import { loadForWorkspace, selectedWorkspace } from './workspace_select.js';

function documentRow(d) {
  return `${rowOpen(d.id, true)}${nameCell(d.title, d.id)}${textCell(d.created_by)}${createdCell(d.created_at)}`
    + `${actionsCell(['edit', 'delete'])}</tr>`;
}

export async function loadDocuments() {
  const tbody = byId('doc-table');
  try {
    const { ws, list, stale } = await loadForWorkspace('doc-ws-select', (id) => rpcCall('document.list', { workspace_id: id }));
    if (stale) return;
    if (ws === null) {
      state.documents = [];
      messageRow(tbody, 4, 'Select a workspace first');
      return;
    }
    state.documents = list;
    if (!tbody) return;
    if (state.documents.length === 0) messageRow(tbody, 4, 'No documents in this workspace');
    else drawRows(tbody, state.documents, documentRow);
  } catch (err) {
    showToast(`Failed to load documents: ${err.message}`, 'danger');
  }
}

// ---- detail panel ----

function drawDetailBody() {
  const body = byId('doc-detail-body');
  const toggle = byId('doc-detail-toggle');
  const content = state.currentDoc?.content ?? '';
  const preview = documentPreview(content);
  const truncated = preview.truncated && !state.docExpanded;
  body?.classList.toggle('markdown-body-truncated', truncated);
  renderInto(body, truncated ? preview.shown : content);
  if (toggle) {
    toggle.style.display = preview.truncated ? '' : 'none';
    toggle.textContent = state.docExpanded ? 'Show less' : 'Show more';
  }
}

function drawDetail(doc) {
  setText('doc-detail-title', doc.title ?? '');
  setText('doc-detail-meta', `Author: ${doc.created_by ?? '-'} · Created: ${formatDateTime(doc.created_at)}`);
  drawDetailBody();
}

export async function showDocumentDetail(id) {
  try {
    const doc = await rpcCall('document.get', { id: Number(id), include_content: true });
    state.currentDocId = doc.id;
    state.currentDoc = doc;
    state.docExpanded = false;
    drawDetail(doc);
    byId('doc-detail-panel')?.classList.add('open');
  } catch (err) {
    toastError(err);
  }
}

// Redraws the panel when it shows document `id` (after an edit elsewhere).
export async function refreshDocumentDetail(id) {
  const panel = byId('doc-detail-panel');
  if (!panel?.classList.contains('open') || String(state.currentDocId) !== String(id)) return;
  try {
    state.currentDoc = await rpcCall('document.get', { id: Number(id), include_content: true });
    drawDetail(state.currentDoc);
  } catch {
    // the panel keeps what it showed
  }
}

export function expandDocumentDetail() {
  state.docExpanded = !state.docExpanded;
  drawDetailBody();
}

export function editDocumentFromPanel() {
  if (state.currentDocId !== null) editDocument(state.currentDocId);
}

// After a save in the fullscreen editor: the list, the counts and the panel.
function afterEditorSave(id) {
  return Promise.allSettled([loadDocuments(), loadStats(), refreshDocumentDetail(id)]);
}

export function popoutDocument() {
  const doc = state.currentDoc;
  if (!doc) return;
  openMarkdownEditor({
    mode: 'edit', docId: doc.id, title: doc.title ?? '', source: doc.content ?? '', onSaved: afterEditorSave,
  });
}

// ---- dialogs ----

function previewOnInput(sourceId, previewId) {
  const source = byId(sourceId);
  source?.addEventListener('input', () => renderInto(byId(previewId), source.value));
}

function clearCreateDialog() {
  setValue('create-doc-title', '');
  setValue('create-doc-content', '');
  byId('create-doc-preview')?.replaceChildren();
}

export async function createDocumentInline() {
  const ws = selectedWorkspace('doc-ws-select');
  if (ws === null) {
    showToast('Select a workspace first', 'warning');
    return;
  }
  const title = value('create-doc-title').trim();
  if (!title) {
    showToast('Title is required', 'warning');
    return;
  }
  try {
    await rpcCall('document.create', { workspace_id: ws, title, content: value('create-doc-content') });
    hideModal('createDocModal');
    clearCreateDialog();
    showToast('Document created', 'success');
    await Promise.allSettled([loadDocuments(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

export async function editDocument(id) {
  try {
    const doc = await rpcCall('document.get', { id: Number(id), include_content: true });
    setValue('edit-doc-id', doc.id);
    setValue('edit-doc-title', doc.title);
    setValue('edit-doc-content', doc.content);
    renderInto(byId('edit-doc-preview'), doc.content ?? '');
    showModal('editDocModal');
  } catch (err) {
    toastError(err);
  }
}

export async function updateDocumentInline() {
  const id = value('edit-doc-id');
  const title = value('edit-doc-title').trim();
  if (!title) {
    showToast('Title is required', 'warning');
    return;
  }
  try {
    await rpcCall('document.update', { id: Number(id), title, content: value('edit-doc-content') });
    hideModal('editDocModal');
    showToast('Document updated', 'success');
    await Promise.allSettled([loadDocuments(), refreshDocumentDetail(id)]);
  } catch (err) {
    toastError(err);
  }
}

export async function deleteDocument(id) {
  if (!window.confirm('Delete this document?')) return;
  try {
    await rpcCall('document.delete', { id: Number(id) });
    showToast('Document deleted', 'success');
    if (String(state.currentDocId) === String(id)) {
      byId('doc-detail-panel')?.classList.remove('open');
      state.currentDocId = null;
      state.currentDoc = null;
    }
    await Promise.allSettled([loadDocuments(), loadStats()]);
  } catch (err) {
    toastError(err);
  }
}

// The dialog's fullscreen button: the dialog closes, and the editor opens
// with its title and text a moment later.
export function upgradeToFullscreen(mode) {
  const edit = mode === 'edit';
  const title = value(edit ? 'edit-doc-title' : 'create-doc-title');
  const source = value(edit ? 'edit-doc-content' : 'create-doc-content');
  const docId = edit ? Number(value('edit-doc-id')) : null;
  hideModal(edit ? 'editDocModal' : 'createDocModal');
  setTimeout(() => openMarkdownEditor({
    mode: edit ? 'edit' : 'create', docId, title, source, onSaved: afterEditorSave,
  }), MODAL_HANDOVER_MS);
}

export function wireDocuments() {
  wireTable(byId('doc-table'), {
    kind: 'document',
    actions: { edit: editDocument, delete: deleteDocument },
    onRowClick: showDocumentDetail,
  });
  byId('doc-ws-select')?.addEventListener('change', loadDocuments);
  byId('createDocModal')?.addEventListener('shown.bs.modal', () => {
    renderInto(byId('create-doc-preview'), value('create-doc-content'));
  });
  previewOnInput('create-doc-content', 'create-doc-preview');
  previewOnInput('edit-doc-content', 'edit-doc-preview');
}
