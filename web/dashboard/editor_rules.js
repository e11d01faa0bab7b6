// Text rules of the fullscreen Markdown editor: toolbar insertions,
// statistics, line numbers and the cursor position. Pure: no DOM.

const TABLE_TEMPLATE = '\n| Header | Header |\n| ------ | ------ |\n| Cell   | Cell   |\n';
const MERMAID_TEMPLATE = '```mermaid\ngraph TD\n    A[Start] --> B[End]\n```\n';

// What each toolbar kind puts before and after the selected text.
export const MD_INSERTIONS = Object.freeze({
  heading: { prefix: '## ', suffix: '' },
  bold: { prefix: '**', suffix: '**' },
  italic: { prefix: '_', suffix: '_' },
  strikethrough: { prefix: '~~', suffix: '~~' },
  code: { prefix: '`', suffix: '`' },
  codeblock: { prefix: '```\n', suffix: '\n```' },
  quote: { prefix: '> ', suffix: '' },
  ul: { prefix: '- ', suffix: '' },
  ol: { prefix: '1. ', suffix: '' },
  checklist: { prefix: '- [ ] ', suffix: '' },
  link: { prefix: '[', suffix: '](url)' },
  image: { prefix: '![', suffix: '](url)' },
  hr: { prefix: '\n---\n', suffix: '' },
  table: { prefix: TABLE_TEMPLATE, suffix: '' },
  mermaid: { prefix: MERMAID_TEMPLATE, suffix: '' },
});

// The editor's own keys (Ctrl or Cmd without Shift) and their insertion.
export const MD_SHORTCUTS = Object.freeze({ b: 'bold', i: 'italic', k: 'link' });

export const TAB_TEXT = '    ';

// Inserting `kind` over the selection [start, end) of `value`: the text that
// replaces the selection, the whole new value and where the caret goes.
// With nothing selected and a suffix to close, the caret sits right after
// the prefix (between the markers); otherwise after the inserted text.
// Returns null for an unknown kind.
export function mdInsertion(value, start, end, kind) {
  const rule = Object.prototype.hasOwnProperty.call(MD_INSERTIONS, kind) ? MD_INSERTIONS[kind] : null;
  if (!rule) return null;
  const text = String(value ?? '');
  const from = Math.max(0, Math.min(start, end, text.length));
  const to = Math.min(text.length, Math.max(start, end, from));
  const selected = text.slice(from, to);
  const replacement = rule.prefix + selected + rule.suffix;
  const caret = selected === '' && rule.suffix !== ''
    ? from + rule.prefix.length
    : from + replacement.length;
  return {
    replacement,
    value: text.slice(0, from) + replacement + text.slice(to),
    selectionStart: caret,
    selectionEnd: caret,
  };
}

// White-space separated pieces of the trimmed text; 0 when blank.
export function wordCount(text) {
  const trimmed = String(text ?? '').trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

export function editorStats(text) {
  const value = String(text ?? '');
  return `${wordCount(value)} words, ${value.length} characters`;
}

// The gutter: the numbers 1 to the number of newlines plus 1, one a line.
export function lineNumbers(text) {
  const value = String(text ?? '');
  let lines = 1;
  for (let i = value.indexOf('\n'); i !== -1; i = value.indexOf('\n', i + 1)) lines += 1;
  const out = new Array(lines);
  for (let n = 1; n <= lines; n += 1) out[n - 1] = n;
  return out.join('\n');
}

// Line and column (both from 1) of a caret position: the column is the
// position minus the index of the last newline before it.
export function cursorPosition(text, position) {
  const value = String(text ?? '');
  const pos = Math.max(0, Math.min(Number(position) || 0, value.length));
  const before = value.slice(0, pos);
  let line = 1;
  for (let i = before.indexOf('\n'); i !== -1; i = before.indexOf('\n', i + 1)) line += 1;
  return { line, column: pos - before.lastIndexOf('\n') };
}

export function cursorText(text, position) {
  const { line, column } = cursorPosition(text, position);
  return `Ln ${line}, Col ${column}`;
}
