// Message search (Ctrl/Cmd+K).

import { escapeHtml } from './dom.js';
import { closeOverlay, openOverlay } from './overlay.js';
import { rpc } from './rpc.js';
import { findChannel, state, userName } from './state.js';
import { selectChannel } from './channels.js';
import { revealMessage } from './feed.js';
import { timeStr } from './format.js';
import { life } from './lifetime.js';

const SEARCH_DELAY_MS = 300;

function resultHtml(msg) {
  const channel = findChannel(msg.channel_id);
  return `<div class="result-card" data-channel-id="${escapeHtml(msg.channel_id)}" data-msg-id="${escapeHtml(msg.id)}">`
    + '<div class="result-card-head">'
    + `<span class="result-card-author">${escapeHtml(userName(msg.user_id))}</span>`
    + (channel ? `<span class="result-card-channel"> in #${escapeHtml(channel.name)}</span>` : '')
    + `<span class="result-card-time">${escapeHtml(timeStr(msg.created_at))}</span></div>`
    + `<div class="result-card-text">${escapeHtml(msg.content || '')}</div></div>`;
}

export function showSearchModal() {
  const open = document.getElementById('search-modal');
  if (open) {
    open.querySelector('.search-field')?.focus();
    return;
  }
  const overlay = openOverlay('search-modal', {
    title: 'Search',
    wide: true,
    body: '<div class="search-field-wrap"><i class="bi bi-search"></i>'
      + '<input type="text" class="search-field" placeholder="Search messages..." autocomplete="off"></div>'
      + '<div class="search-results"></div>',
  });
  const field = overlay.querySelector('.search-field');
  const results = overlay.querySelector('.search-results');
  let cancelSearch = null;
  let generation = 0;
  field.addEventListener('input', () => {
    cancelSearch?.();
    cancelSearch = life.later(async () => {
      const query = field.value.trim();
      const mine = ++generation;
      if (!query) {
        results.innerHTML = '';
        return;
      }
      const params = { query, limit: 20 };
      if (state.currentWorkspace) params.workspace_id = state.currentWorkspace.id;
      try {
        const found = await rpc('message.search', params);
        if (mine !== generation) return;
        const list = Array.isArray(found) ? found : [];
        results.innerHTML = list.length ? list.map(resultHtml).join('') : '<div class="list-empty">No results found.</div>';
      } catch (err) {
        if (mine !== generation) return;
        results.innerHTML = `<div class="search-error" style="color:var(--danger)">Search failed: ${escapeHtml(err.message)}</div>`;
      }
    }, SEARCH_DELAY_MS);
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeOverlay(overlay);
    } else if (event.key === 'ArrowDown') {
      const first = results.querySelector('.result-card');
      if (first) {
        event.preventDefault();
        first.focus();
      }
    }
  });
  // Up and Down walk the results; Up from the first goes back to the field.
  results.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const cards = [...results.querySelectorAll('.result-card')];
    const at = cards.indexOf(document.activeElement);
    if (at < 0) return;
    event.preventDefault();
    if (event.key === 'ArrowUp' && at === 0) field.focus();
    else cards[Math.max(0, Math.min(cards.length - 1, at + (event.key === 'ArrowDown' ? 1 : -1)))].focus();
  });
  results.addEventListener('click', (event) => {
    const card = event.target.closest('.result-card');
    if (!card) return;
    closeOverlay(overlay);
    const id = Number(card.dataset.channelId);
    const messageId = Number(card.dataset.msgId);
    // The channel opens at the message found, wherever it is in the feed.
    if (findChannel(id)) {
      selectChannel(id)
        .then(() => revealMessage(messageId))
        .catch((err) => console.error('channel selection failed:', err));
    }
  });
  field.focus();
}
