// How much of a document the detail panel shows at first. Pure: no DOM.

import { DOC_PREVIEW_MAX_CHARS, DOC_PREVIEW_MAX_LINES } from './constants.js';

// A document is long when it has more than 8 lines or more than 600
// characters; a long one shows its first 8 lines until expanded.
export function documentPreview(content) {
  const text = content === null || content === undefined ? '' : String(content);
  const lines = text.split('\n');
  const long = lines.length > DOC_PREVIEW_MAX_LINES || text.length > DOC_PREVIEW_MAX_CHARS;
  return {
    truncated: long,
    shown: long ? lines.slice(0, DOC_PREVIEW_MAX_LINES).join('\n') : text,
  };
}
