// The dashboard's timings and limits, named once. Pure: no DOM.

export const REFRESH_MS = 10000; // visible tab and statistics
export const POLL_MS = 5000; // connection status poller
export const MESSAGES_PER_CHANNEL = 50;
export const RECENT_ROWS = 5; // overview tables
export const GROUP_SEARCH_DELAY_MS = 300; // after the last key
export const EDITOR_PREVIEW_DELAY_MS = 150; // after the last change in the fullscreen editor
export const MODAL_HANDOVER_MS = 300; // one modal closes before the next opens; editor focus
export const TOAST_VISIBLE_MS = 3000;
export const TOAST_FADE_MS = 200;
export const DOC_PREVIEW_MAX_LINES = 8; // a longer document is truncated in the detail panel...
export const DOC_PREVIEW_MAX_CHARS = 600; // ...and so is a bigger one
export const THEME_STORAGE_KEY = 'olve_assistance-theme';

export const TABS = ['overview', 'workspaces', 'channels', 'users', 'messages', 'documents', 'groups', 'api-docs'];
