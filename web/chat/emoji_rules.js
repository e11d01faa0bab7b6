// Emoji picker content, filtering and placement. Pure: no DOM.

import { placeAtAnchor, placeAtPointer } from '../shared/placement.js';

export const EMOJI_CATEGORIES = [
  ['Smileys', '😀 😃 😄 😁 😆 😅 🤣 😂 🙂 😊 😇 🥰 😍 😘 😋 😛 🤔 🤫 🤐 😑 😬 🙄 😴 🤢 🤮 🤧 🥳 🤩 😎 🤓 😤 😠 🤬 😈 💀 ☠️ 💩 🤡 👹 👻 👽 🤖'],
  ['Hands', '👍 👎 👌 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ ✋ 🤚 🖐️ 🖖 👋 🤝 🙏 ✍️ 💪 🦾 🫶 👏 🫡'],
  ['Hearts', '❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 💕 💖 💗 💘 💝'],
  ['Objects', '🔥 ⭐ 🌟 ✨ 💥 💫 🎉 🎊 🏆 🥇 🎯 💡 📌 📎 ✅ ❌ ⚠️ 💬 👀 🚀 ⏰ 🔔 📢 💻 🔧 🔑 🎵 📚'],
].map(([name, list]) => ({ name, emoji: list.split(' ') }));

// Categories keeping the emoji whose text contains the query; empty ones go.
export function filterEmojiCategories(query) {
  const q = String(query || '').toLowerCase();
  return EMOJI_CATEGORIES
    .map((c) => ({ name: c.name, emoji: c.emoji.filter((e) => e.toLowerCase().includes(q)) }))
    .filter((c) => c.emoji.length > 0);
}

const MARGIN = 4;

// Where the picker goes for a button rectangle, the picker's size and the
// window's size: above the button, left-aligned; below when there is no room
// above; kept inside the window with a 4 px margin.
export function placePicker(button, picker, view) {
  return placeAtAnchor(button, picker, view, { side: 'above', gap: MARGIN, margin: MARGIN, overflow: 'anchor' });
}

// A context menu taken as 200 x 200 px, moved left or up to stay 8 px inside.
export function placeMenu(x, y, view, size = 200, margin = 8) {
  return placeAtPointer(x, y, { width: size, height: size }, view, margin);
}
