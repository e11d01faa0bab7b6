// Values fixed when the script loads.

function readBasePath() {
  const meta = typeof document !== 'undefined' ? document.querySelector('meta[name="base-path"]') : null;
  if (meta) return meta.getAttribute('content') || '';
  if (typeof window !== 'undefined' && typeof window.CORDYL_BASE === 'string') return window.CORDYL_BASE;
  return '';
}

export const BASE_PATH = readBasePath();
export const PAGE_SIZE = 100;
export const TOAST_MS = 2000;
export const TOAST_FADE_MS = 300;
export const MENTION_POLL_MS = 300000;
export const NEAR_NEWEST_PX = 100;
// The feed holds at most this many message rows in the DOM (a long channel
// would otherwise cost layout and memory per message ever shown), draws this
// many more when the reader comes within FEED_EDGE_PX of either end.
export const FEED_WINDOW_ROWS = 150;
export const FEED_WINDOW_STEP = 75;
// New messages may add this many rows past the limit before the oldest
// leave, together.
export const FEED_WINDOW_SLACK = 25;
// Rows at the newest end that a full render lays out at once: about a
// screen of them. Rows that skip layout until they near the screen cost a
// second layout pass in the first frame for those that turn out on it.
export const FEED_FIRST_SCREEN_ROWS = 10;
// A channel whose messages take longer than this to come says they are on
// their way, instead of leaving the channel left on screen under its header.
export const FEED_LOADING_DELAY_MS = 300;
export const FEED_EDGE_PX = 800;
// The thread panel's window over the open thread's replies.
export const THREAD_WINDOW_ROWS = 100;
export const THREAD_WINDOW_STEP = 50;
export const THREAD_EDGE_PX = 600;
export const COMPOSER_MAX_HEIGHT = 200;
// Where a composer takes the focus as its channel or thread opens: not on a
// phone, where that would raise the on-screen keyboard over the messages.
export const DESKTOP_QUERY = '(min-width: 901px)';
export const USER_ID_KEY = 'olve-cordyl-user-id';
