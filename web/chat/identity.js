// Start-up: who the user is (the front proxy's identity, the stored choice,
// the only user, or the picker), the screens for an empty or unreachable
// backend, and signing in.

import { $, avatarHtml, escapeHtml, hide, show } from './dom.js';
import { MENTION_POLL_MS, USER_ID_KEY } from './config.js';
import { prefetchMessages, selectWorkspace } from './channels.js';
import { forgetStoredUser, showFirstRunSetup } from './first_run.js';
import { hooks } from './hooks.js';
import { connectWebSocket } from './realtime.js';
import { rpc } from './rpc.js';
import { currentRoute } from './location.js';
import { followRoute } from './router.js';
import { renderSidebar, renderSidebarUser } from './sidebar.js';
import { renderMessages } from './feed.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { life } from './lifetime.js';

function storedUserId() {
  try {
    const raw = localStorage.getItem(USER_ID_KEY);
    return raw === null ? null : Number(raw);
  } catch {
    return null;
  }
}

function storeUserId(id) {
  try {
    localStorage.setItem(USER_ID_KEY, String(id));
  } catch {
    // storage refused: the picker shows again next time
  }
}

function replaceWelcome(html) {
  const welcome = $('welcome-screen');
  if (!welcome) return;
  welcome.className = 'status-screen';
  welcome.innerHTML = html;
  show(welcome);
  hide($('channel-view'));
}

function retryButton() {
  return '<button type="button" class="btn btn-primary" data-action="reload">Retry</button>';
}

function wireRetry() {
  $('welcome-screen')?.querySelector('[data-action="reload"]')?.addEventListener('click', () => window.location.reload());
}

function showNoUsersScreen() {
  replaceWelcome('<i class="bi bi-people status-icon"></i><h2>No users yet</h2>'
    + '<p>The database is empty. For a quick dev setup, restart the server with the seed fixture flag:</p>'
    + '<pre>olve_assistance_server --seed --dev</pre>'
    + '<p>It wipes the database and creates four users and a #general channel. Or create a user from the browser console: '
    + '<code>rpc(\'user.create\', { name: \'Ada\', email: \'ada@example.com\' })</code></p>'
    + retryButton());
  wireRetry();
}

function showCannotConnect(err) {
  const message = err && err.message ? err.message : String(err);
  replaceWelcome('<i class="bi bi-exclamation-triangle-fill status-icon danger danger-icon"></i><h2>Cannot connect</h2>'
    + `<p>Make sure olve_assistance_server is running.</p><p><code>${escapeHtml(message)}</code></p>${retryButton()}`);
  wireRetry();
}

export function showUserPicker() {
  const picker = $('user-picker');
  const list = $('user-picker-list');
  if (!picker || !list) return;
  list.innerHTML = state.users.map((u) => `<div class="user-picker-item" data-user-id="${escapeHtml(u.id)}">`
    + `${avatarHtml(u.name)}<div><div>${escapeHtml(u.name)}</div>`
    + `<div class="user-picker-email">${escapeHtml(u.email || '')}</div></div></div>`).join('');
  life.once('user-picker-list', () => life.listen(list, 'click', (event) => {
    const row = event.target.closest('[data-user-id]');
    if (row) pickUser(Number(row.dataset.userId));
  }));
  picker.style.display = 'flex';
}

export function pickUser(id) {
  const user = state.users.find((u) => u.id === id);
  if (!user) return Promise.resolve();
  return signIn(user).catch((err) => console.error('sign-in failed:', err));
}

function switchUser() {
  forgetStoredUser();
  state.currentUser = null;
  showUserPicker();
}

// Replaced on each sign-in; the lifetime's end stops it.
let stopMentionPoll = null;
life.onEnd(() => { stopMentionPoll = null; });

export async function signIn(user) {
  state.currentUser = user;
  storeUserId(user.id);
  hide($('user-picker'));
  renderSidebarUser(user);
  connectWebSocket();
  hooks.pollNotifications().catch((err) => console.warn('mention poll failed:', err));
  stopMentionPoll?.();
  stopMentionPoll = life.every(() => {
    hooks.pollNotifications().catch((err) => console.warn('mention poll failed:', err));
  }, MENTION_POLL_MS);
  hooks.maybeRequestNotificationPermission();
  if (state.workspaces.length === 0) {
    showFirstRunSetup({
      onDone: (workspace) => selectWorkspace(workspace),
      onSwitchUser: switchUser,
    });
    return;
  }
  const generation = life.generation;
  const route = currentRoute();
  if (route.workspaceId !== null) await followRoute(route);
  else await selectWorkspace(state.workspaces[0]);
  if (generation === life.generation) showToast(`Signed in as ${user.name}`);
}

export async function startUp() {
  // The three answers are needed on every path: ask for them at once.
  const mePromise = rpc('user.me');
  const workspacesPromise = rpc('workspace.list');
  const usersPromise = rpc('user.list');
  // Unhandled until awaited below; keep the browser from reporting them early.
  workspacesPromise.catch(() => {});
  usersPromise.catch(() => {});
  prefetchRoutedChannel();
  // A destroy() while the answers are on their way ends this start-up.
  const generation = life.generation;
  const ended = () => generation !== life.generation;
  let me;
  try {
    me = await mePromise;
    if (ended()) return;
    if (me && me.authenticated && me.user) {
      state.users = [me.user];
      state.workspaces = (await workspacesPromise) || [];
      usersPromise
        .then((list) => {
          if (ended() || !Array.isArray(list) || list.length <= 1) return;
          state.users = list;
          // Names drawn before the list arrived showed "Unknown".
          renderSidebar();
          if (state.currentChannel && state.messages.length > 0) renderMessages();
        })
        .catch((err) => console.warn('user.list background refresh failed:', err));
    } else {
      const [workspaces, users] = await Promise.all([workspacesPromise, usersPromise]);
      state.workspaces = workspaces || [];
      state.users = Array.isArray(users) ? users : [];
    }
  } catch (err) {
    if (ended()) return;
    console.error('start-up failed:', err);
    showCannotConnect(err);
    return;
  }
  if (ended()) return;
  if (me && me.authenticated && me.user) {
    await signIn(me.user);
    return;
  }
  if (state.users.length === 0) {
    showNoUsersScreen();
    return;
  }
  const stored = storedUserId();
  const user = state.users.find((u) => u.id === stored) || (state.users.length === 1 ? state.users[0] : null);
  if (user) await signIn(user);
  else showUserPicker();
}

// A reload that names a channel: its messages are fetched while the user and
// the channel list are still being resolved.
function prefetchRoutedChannel() {
  const route = currentRoute();
  if (route.channelId !== null) prefetchMessages(route.channelId);
}
