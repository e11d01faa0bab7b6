// The API tab: the backend's OpenRPC description, drawn once on the first visit.

import { groupMethods, openRpcFileUrl, paramTypeText } from './api_rules.js';
import { RPC_PATH } from './config.js';
import { byId, escapeHtml } from './dom.js';
import { rpcCall } from './rpc.js';

async function fetchDescription() {
  try {
    const doc = await rpcCall('rpc.discover');
    if (doc && Array.isArray(doc.methods) && doc.methods.length > 0) return doc;
  } catch {
    // fall back to the static file
  }
  const res = await fetch(openRpcFileUrl(RPC_PATH));
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

function paramsTable(params) {
  if (!Array.isArray(params) || params.length === 0) return '<p class="cell-muted">None</p>';
  const rows = params.map((p) => `<tr><td><code>${escapeHtml(p?.name)}</code></td>`
    + `<td>${escapeHtml(paramTypeText(p?.schema))}</td>`
    + `<td>${p?.required ? 'required' : 'optional'}</td>`
    + `<td>${escapeHtml(p?.description ?? '')}</td></tr>`).join('');
  return '<table class="table dash-table table-sm"><thead><tr><th>Name</th><th>Type</th><th>Required</th><th>Description</th></tr></thead>'
    + `<tbody>${rows}</tbody></table>`;
}

function resultBlock(result) {
  if (!result || typeof result !== 'object') return '<p class="cell-muted">None</p>';
  const description = result.description ? `<p>${escapeHtml(result.description)}</p>` : '';
  const schema = result.schema === undefined ? '' : `<pre class="api-schema">${escapeHtml(JSON.stringify(result.schema, null, 2))}</pre>`;
  return description + schema;
}

function methodEntry(m) {
  return `<details class="api-method"><summary><code>${escapeHtml(m.name)}</code>`
    + `<span class="api-method-desc">${escapeHtml(m.description ?? '')}</span></summary>`
    + `<div class="api-method-body"><h6>Parameters</h6>${paramsTable(m.params)}`
    + `<h6>Result</h6>${resultBlock(m.result)}</div></details>`;
}

export function renderApiDocs(doc) {
  const info = doc && typeof doc.info === 'object' && doc.info ? doc.info : {};
  const methods = Array.isArray(doc?.methods) ? doc.methods : [];
  const groups = groupMethods(methods);
  const header = `<div class="api-header"><h2>${escapeHtml(info.title || 'Olve Cordyl API')}</h2>`
    + (info.description ? `<p>${escapeHtml(info.description)}</p>` : '')
    + `<div class="api-meta">Version: ${escapeHtml(info.version || '?')} | ${methods.length} methods</div></div>`;
  const cards = groups.map(({ namespace, methods: list }) => `<div class="api-ns-card">`
    + `<div class="api-ns-header"><span>${escapeHtml(namespace)}</span> <span class="tab-badge">${list.length}</span></div>`
    + `${list.map(methodEntry).join('')}</div>`).join('');
  return header + cards;
}

export async function loadApiDocs() {
  const box = byId('api-docs-content');
  if (!box) return;
  box.innerHTML = '<div class="empty-row">Loading API documentation...</div>';
  try {
    box.innerHTML = renderApiDocs(await fetchDescription());
  } catch (err) {
    box.innerHTML = `<div class="empty-row c-red">${escapeHtml(`Failed to load API documentation: ${err.message}`)}</div>`;
  }
}
