// The fullscreen Markdown editor (mdEditorModal): creating and editing
// documents, and editing a message's text.

import { EDITOR_PREVIEW_DELAY_MS, MODAL_HANDOVER_MS } from './constants.js';
import { byId, hideModal, setText, setValue, showModal, value } from './dom.js';
import { cursorText, editorStats, lineNumbers, mdInsertion, MD_SHORTCUTS, TAB_TEXT } from './editor_rules.js';
import { renderInto } from './markdown.js';
import { rpcCall } from './rpc.js';
import { showToast, toastError } from './toast.js';
import { selectedWorkspace } from './workspace_select.js';

const HEADINGS = { create: 'New Document', edit: 'Edit Document', message: 'Edit Message' };

const editor = {
  mode: 'create', // "create", "edit" or "message"
  docId: null, // the document, or the message in message mode
  onSaved: null, // what the opener reloads after a save
  redrawTimer: null,
};

const source = () => byId('md-editor-source');

function draw() {
  const text = source()?.value ?? '';
  renderInto(byId('md-editor-preview'), text);
  setText('md-editor-stats', editorStats(text));
  setText('md-editor-gutter', lineNumbers(text));
}

function scheduleDraw() {
  clearTimeout(editor.redrawTimer);
  editor.redrawTimer = setTimeout(draw, EDITOR_PREVIEW_DELAY_MS);
}

function showCursor() {
  const el = source();
  if (el) setText('md-editor-cursor', cursorText(el.value, el.selectionStart));
}

// Replaces the selection through the browser's editing command, so that the
// change joins the undo history; then places the caret and redraws.
function replaceSelection(el, replacement, caret) {
  const start = el.selectionStart;
  const end = el.selectionEnd;
  el.focus();
  let done = false;
  try {
    done = document.execCommand('insertText', false, replacement);
  } catch {
    done = false;
  }
  if (!done) el.setRangeText(replacement, start, end, 'end');
  if (caret !== null) el.setSelectionRange(caret, caret);
  draw();
  showCursor();
}

export function mdInsert(kind) {
  const el = source();
  if (!el) return;
  const result = mdInsertion(el.value, el.selectionStart, el.selectionEnd, kind);
  if (!result) return;
  replaceSelection(el, result.replacement, result.selectionStart);
}

// opts: mode, docId, title, source, onSaved
export function openMarkdownEditor(opts) {
  editor.mode = opts.mode;
  editor.docId = opts.docId ?? null;
  editor.onSaved = opts.onSaved ?? null;
  setValue('md-editor-title', opts.title ?? '');
  setValue('md-editor-source', opts.source ?? '');
  setText('md-editor-heading', HEADINGS[editor.mode] || 'Document');
  setText('md-editor-save-btn', editor.mode === 'create' ? 'Create' : 'Save');
  const title = byId('md-editor-title');
  if (title) title.style.display = editor.mode === 'message' ? 'none' : '';
  clearTimeout(editor.redrawTimer);
  draw();
  showCursor();
  showModal('mdEditorModal');
  // The source takes the focus a moment later, and again once the dialog is
  // fully shown (Bootstrap then moves the focus to the dialog itself).
  setTimeout(() => source()?.focus(), MODAL_HANDOVER_MS);
  byId('mdEditorModal')?.addEventListener('shown.bs.modal', () => source()?.focus(), { once: true });
}

export function mdEditorCancel() {
  clearTimeout(editor.redrawTimer);
  hideModal('mdEditorModal');
}

async function finish(toastText) {
  clearTimeout(editor.redrawTimer);
  hideModal('mdEditorModal');
  showToast(toastText, 'success');
  if (editor.onSaved) await editor.onSaved(editor.docId);
}

export async function mdEditorSave() {
  const text = value('md-editor-source');
  try {
    if (editor.mode === 'message') {
      await rpcCall('message.update', { id: Number(editor.docId), content: text });
      await finish('Message updated');
      return;
    }
    const title = value('md-editor-title').trim();
    if (!title) {
      showToast('Title is required', 'warning');
      byId('md-editor-title')?.focus();
      return;
    }
    if (editor.mode === 'create') {
      const ws = selectedWorkspace('doc-ws-select');
      if (ws === null) {
        showToast('Select a workspace first', 'warning');
        return;
      }
      const doc = await rpcCall('document.create', { workspace_id: ws, title, content: text });
      editor.docId = doc?.id ?? null;
      // The dialog it may have come from starts empty next time.
      setValue('create-doc-title', '');
      setValue('create-doc-content', '');
      await finish('Document created');
    } else {
      await rpcCall('document.update', { id: Number(editor.docId), title, content: text });
      await finish('Document updated');
    }
  } catch (err) {
    toastError(err);
  }
}

export function wireMarkdownEditor() {
  const el = source();
  if (!el) return;
  el.addEventListener('input', scheduleDraw);
  el.addEventListener('click', showCursor);
  el.addEventListener('keyup', showCursor);
  el.addEventListener('scroll', () => {
    const gutter = byId('md-editor-gutter');
    if (gutter) gutter.scrollTop = el.scrollTop;
  });
  el.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey) {
      const kind = MD_SHORTCUTS[event.key.toLowerCase()];
      if (kind) {
        event.preventDefault();
        mdInsert(kind);
      }
      return;
    }
    if (event.key === 'Tab' && !event.shiftKey && !event.altKey) {
      event.preventDefault();
      replaceSelection(el, TAB_TEXT, null);
    }
  });
}
