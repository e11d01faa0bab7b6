// Message Markdown to safe HTML: marked (raw HTML shown as text, code
// highlighted, diagram placeholders), DOMPurify's HTML profile, then mention
// spans and canvas cards added to the text nodes of the sanitized result.
//
// The libraries are the page's globals (marked, DOMPurify, hljs, mermaid),
// passed in so that a page without one of them still works.
// `decorate: false` leaves out the chat feed's mention spans and canvas cards
// (the admin dashboard renders documents and messages without them).

import { escapeHtml } from './html.js';
import { isPlainParagraph } from './plain_text.js';

const MENTION_RE = /@\w+/g;
const CANVAS_RE = /\[canvas:(\d+)\]/g;
const SKIP_TEXT_IN = new Set(['CODE', 'PRE', 'A', 'SCRIPT', 'STYLE', 'TEXTAREA']);

// Escapes &, < and > only: what raw HTML in a message becomes.
function escapeTags(text) {
  return String(text).replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
}

export function createMarkdown({
  marked, DOMPurify, hljs, mermaid, basePath = '', documentRef, decorate: decorateText = true,
} = {}) {
  const doc = documentRef || (typeof document !== 'undefined' ? document : null);
  let mermaidCounter = 0;
  // Diagram sources live here, keyed by placeholder id, not in an attribute the
  // sanitizer could strip (it drops attribute values containing "-->").
  const diagramSources = new Map();

  function highlight(code, lang) {
    if (!hljs) return escapeTags(code);
    try {
      if (lang && hljs.getLanguage(lang)) return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
      return hljs.highlightAuto(code).value;
    } catch {
      return escapeTags(code);
    }
  }

  let parser = null;
  if (marked && marked.Marked) {
    parser = new marked.Marked({
      breaks: true,
      gfm: true,
      renderer: {
        html(token) {
          return escapeTags(token.text);
        },
        code(token) {
          const lang = (token.lang || '').trim().split(/\s+/)[0] || '';
          if (lang === 'mermaid') {
            mermaidCounter += 1;
            const id = `mermaid-${mermaidCounter}`;
            diagramSources.set(id, token.text);
            return `<div class="mermaid-container" id="${id}">Rendering diagram...</div>`;
          }
          const cls = lang ? ` class="language-${escapeHtml(lang)}"` : '';
          return `<pre><code${cls}>${highlight(token.text, lang)}</code></pre>\n`;
        },
      },
    });
  }

  function canvasCard(id) {
    const a = doc.createElement('a');
    a.className = 'canvas-card';
    a.href = `${basePath}/canvas/${id}`;
    a.target = '_blank';
    a.rel = 'noopener';
    a.dataset.canvasId = id;
    const icon = doc.createElement('i');
    icon.className = 'bi bi-file-earmark-richtext';
    const title = doc.createElement('span');
    title.className = 'canvas-card-title';
    title.textContent = `Canvas #${id}`;
    a.append(icon, title);
    return a;
  }

  // Splits one text node into text, mention spans and canvas cards.
  function decorateTextNode(node) {
    const text = node.nodeValue;
    if (text.indexOf('@') < 0 && text.indexOf('[canvas:') < 0) return;
    const parts = [];
    const re = new RegExp(`${MENTION_RE.source}|${CANVAS_RE.source}`, 'g');
    let last = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      if (m.index > last) parts.push(doc.createTextNode(text.slice(last, m.index)));
      if (m[1] !== undefined) {
        parts.push(canvasCard(m[1]));
      } else {
        const span = doc.createElement('span');
        span.className = 'mention';
        span.textContent = m[0];
        parts.push(span);
      }
      last = m.index + m[0].length;
    }
    if (parts.length === 0) return;
    if (last < text.length) parts.push(doc.createTextNode(text.slice(last)));
    node.replaceWith(...parts);
  }

  function decorate(root) {
    const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      let skip = false;
      for (let p = n.parentNode; p && p !== root; p = p.parentNode) {
        if (SKIP_TEXT_IN.has(p.nodeName)) { skip = true; break; }
      }
      if (!skip) nodes.push(n);
    }
    nodes.forEach(decorateTextNode);
  }

  function textFragment(text) {
    const frag = doc.createDocumentFragment();
    frag.append(doc.createTextNode(text));
    return frag;
  }

  // What parser and sanitizer make of a plain paragraph, built directly.
  function plainFragment(text) {
    const frag = doc.createDocumentFragment();
    const p = doc.createElement('p');
    p.textContent = text;
    frag.append(p, doc.createTextNode('\n'));
    return frag;
  }

  // Markdown to a DocumentFragment ready to insert; never throws.
  function renderFragment(text) {
    if (!text) return doc.createDocumentFragment();
    if (parser && DOMPurify && isPlainParagraph(text)) return plainFragment(text);
    try {
      if (!parser) throw new Error('marked is not loaded');
      const html = parser.parse(String(text));
      let frag;
      if (DOMPurify && DOMPurify.sanitize) {
        frag = DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, RETURN_DOM_FRAGMENT: true });
        frag = doc.importNode(frag, true);
      } else {
        // Without the sanitizer the message is shown as text.
        return textFragment(html);
      }
      if (decorateText) decorate(frag);
      return frag;
    } catch (err) {
      console.error('Markdown render failed:', err);
      return textFragment(String(text));
    }
  }

  // Many texts at once, each to its own fragment as renderFragment gives it,
  // with one sanitizer pass over all of them: for short texts its set-up
  // (a new document per call) costs about as much as the work itself. Each
  // text's markup goes into a wrapper of ours; should the sanitized result
  // not hold exactly those wrappers in order, every text is rendered alone.
  function renderFragments(texts) {
    const out = new Array(texts.length);
    const parts = [];
    let html = '';
    texts.forEach((text, i) => {
      if (!text || !parser || !DOMPurify || !DOMPurify.sanitize || isPlainParagraph(text)) {
        out[i] = renderFragment(text);
        return;
      }
      try {
        html += `<div data-render-part="${parts.length}">${parser.parse(String(text))}</div>`;
        parts.push(i);
      } catch {
        out[i] = renderFragment(text);
      }
    });
    if (parts.length === 0) return out;
    let wrappers = [];
    try {
      const joined = doc.importNode(DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, RETURN_DOM_FRAGMENT: true }), true);
      wrappers = [...joined.children];
    } catch (err) {
      console.error('Markdown render failed:', err);
    }
    const intact = wrappers.length === parts.length && wrappers.every((w, k) => w.tagName === 'DIV'
      && w.getAttribute('data-render-part') === String(k) && w.attributes.length === 1);
    parts.forEach((i, k) => {
      if (!intact) {
        out[i] = renderFragment(texts[i]);
        return;
      }
      const frag = doc.createDocumentFragment();
      frag.append(...wrappers[k].childNodes);
      if (decorateText) decorate(frag);
      out[i] = frag;
    });
    return out;
  }

  // Markdown to an HTML string (escaped text when anything goes wrong).
  function renderMarkdown(text) {
    if (!text) return '';
    const frag = renderFragment(text);
    const box = doc.createElement('div');
    box.append(frag);
    return box.innerHTML;
  }

  async function renderOneDiagram(container, source) {
    const svgId = `${container.id}-svg`;
    try {
      const { svg, bindFunctions } = await mermaid.render(svgId, source);
      container.innerHTML = svg;
      if (bindFunctions) bindFunctions(container);
    } catch (err) {
      console.warn('Diagram render failed:', err && err.message ? err.message : err);
      // Mermaid leaves its error drawing in the body; take it away.
      doc.getElementById(`d${svgId}`)?.remove();
      doc.getElementById(svgId)?.remove();
      const pre = doc.createElement('pre');
      const code = doc.createElement('code');
      code.textContent = source;
      pre.append(code);
      container.replaceChildren(pre);
    }
  }

  // Renders every diagram placeholder under `root` once.
  function renderMermaidBlocks(root) {
    if (!mermaid || !root) return Promise.resolve();
    const jobs = [];
    root.querySelectorAll('.mermaid-container').forEach((container) => {
      let source = diagramSources.get(container.id);
      if (source !== undefined) {
        diagramSources.delete(container.id);
      } else if (container.hasAttribute('data-mermaid-source')) {
        source = container.getAttribute('data-mermaid-source');
        container.removeAttribute('data-mermaid-source');
      } else {
        return;
      }
      jobs.push(renderOneDiagram(container, source));
    });
    return Promise.all(jobs);
  }

  return { renderMarkdown, renderFragment, renderFragments, renderMermaidBlocks, highlight };
}
