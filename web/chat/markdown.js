// The chat page's Markdown pipeline, over the libraries the page loads.

import { createMarkdown } from '../shared/markdown.js';
import { BASE_PATH } from './config.js';

if (typeof window.marked === 'undefined') {
  // Without marked the client cannot render a message: it does not start.
  throw new Error('chat client: marked is not loaded');
}

const md = createMarkdown({
  marked: window.marked,
  DOMPurify: window.DOMPurify,
  hljs: window.hljs,
  mermaid: window.mermaid,
  basePath: BASE_PATH,
});

export const { renderMarkdown, renderFragment, renderFragments, renderMermaidBlocks } = md;
