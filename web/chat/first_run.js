// First-run setup: a workspace and its first channel, for a user who sees none.
// Built element by element, so the user's name is only ever set as text.

import { CHANNEL_HINT, NAME_LIMIT, channelNameError, workspaceNameError } from './first_run_rules.js';
import { rpc } from './rpc.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { USER_ID_KEY } from './config.js';

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of [].concat(children)) if (child) node.append(child);
  return node;
}

function field({ id, label, placeholder, value, hint }) {
  const input = el('input', { id, className: 'form-input', type: 'text', placeholder, maxlength: String(NAME_LIMIT), autocomplete: 'off' });
  input.value = value;
  const hintEl = el('div', { className: 'form-hint', text: hint });
  const group = el('div', { className: 'form-group' }, [el('label', { className: 'form-label', for: id, text: label }), input, hintEl]);
  return { group, input, hintEl, hint };
}

// Shows the overlay; `onDone(workspace)` runs after the workspace exists.
export function showFirstRunSetup({ onDone, onSwitchUser }) {
  document.querySelector('.first-run-overlay')?.remove();
  const user = state.currentUser;
  const wsField = field({
    id: 'first-run-ws-name',
    label: 'Workspace name',
    placeholder: 'e.g. Acme Team',
    value: `${user.name}'s Workspace`,
    hint: 'The name your team will see.',
  });
  const chField = field({
    id: 'first-run-ch-name',
    label: 'First channel',
    placeholder: 'general',
    value: 'general',
    hint: CHANNEL_HINT,
  });
  const formError = el('div', { className: 'form-error' });
  const submit = el('button', { id: 'first-run-submit', type: 'button', className: 'btn btn-primary', text: 'Create workspace' });
  const actions = el('div', { className: 'first-run-actions' });
  if (state.users.length > 1) {
    const switchLink = el('a', { className: 'first-run-switch', href: '#', text: 'Switch user' });
    switchLink.addEventListener('click', (event) => {
      event.preventDefault();
      overlay.remove();
      onSwitchUser();
    });
    actions.append(switchLink);
  } else {
    actions.append(el('span'));
  }
  actions.append(submit);
  const dialog = el('div', { className: 'first-run-dialog', role: 'dialog' }, [
    el('h2', { text: `Welcome, ${user.name}` }),
    el('p', { className: 'first-run-subtitle', text: "Let's set up your workspace. One-time step." }),
    wsField.group,
    chField.group,
    formError,
    actions,
  ]);
  const overlay = el('div', { className: 'first-run-overlay' }, [dialog]);
  document.body.append(overlay);

  const checks = [[wsField, workspaceNameError], [chField, channelNameError]];
  function refresh(f, check) {
    const error = check(f.input.value);
    f.hintEl.textContent = error || f.hint;
    f.hintEl.style.color = error ? 'var(--danger)' : '';
    return !error;
  }
  function refreshAll() {
    const ok = checks.map(([f, check]) => refresh(f, check)).every(Boolean);
    submit.disabled = !ok;
    return ok;
  }
  for (const [f, check] of checks) {
    f.input.addEventListener('input', refreshAll);
    f.input.addEventListener('blur', () => refresh(f, check));
  }

  let busy = false;
  async function doSubmit() {
    if (busy) return;
    if (!refreshAll()) return;
    busy = true;
    wsField.input.disabled = true;
    chField.input.disabled = true;
    submit.disabled = true;
    submit.innerHTML = '<span class="spinner"></span> Creating…';
    formError.textContent = '';
    const name = wsField.input.value.trim();
    const channelName = chField.input.value.trim() || 'general';
    let workspace;
    try {
      workspace = await rpc('workspace.create', { name, description: '' });
    } catch (err) {
      busy = false;
      wsField.input.disabled = false;
      chField.input.disabled = false;
      submit.textContent = 'Create workspace';
      refreshAll();
      formError.textContent = `Failed: ${(err && err.message) || 'Unknown error'}`;
      return;
    }
    state.workspaces = [workspace];
    try {
      await rpc('channel.create', { workspace_id: workspace.id, name: channelName });
    } catch (err) {
      console.warn('first channel could not be created:', err);
    }
    overlay.remove();
    await onDone(workspace);
    showToast(`Welcome to ${workspace.name}`);
  }

  submit.addEventListener('click', doSubmit);
  wsField.input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      chField.input.focus();
    }
  });
  chField.input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      doSubmit();
    }
  });
  overlay.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      doSubmit();
    } else if (event.key === 'Escape') {
      formError.textContent = '';
    }
  });
  refreshAll();
  wsField.input.focus();
  wsField.input.select();
  return overlay;
}

export function forgetStoredUser() {
  try {
    localStorage.removeItem(USER_ID_KEY);
  } catch {
    // storage refused
  }
}
