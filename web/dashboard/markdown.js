// Markdown of documents and messages, drawn into an element with its diagrams.

import { createMarkdown } from '../shared/markdown.js';
import { BASE_PATH } from './config.js';

const md = createMarkdown({
  marked: window.marked,
  DOMPurify: window.DOMPurify,
  hljs: window.hljs,
  mermaid: window.mermaid,
  basePath: BASE_PATH,
  decorate: false,
});

export const { renderMarkdown, renderMermaidBlocks } = md;

// Replaces the element's content with the rendered text; diagrams follow.
export function renderInto(el, text) {
  if (!el) return Promise.resolve();
  el.replaceChildren(md.renderFragment(text));
  return md.renderMermaidBlocks(el);
}
