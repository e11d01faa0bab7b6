// Where a floating element goes: a menu at the pointer, moved left or up by
// its own size when it would leave the window by more than `margin`, and
// never closer than `margin` to the left or top edge. Pure: no DOM.
export function placeAtPointer(x, y, size, view, margin = 0) {
  let left = x;
  let top = y;
  if (left + size.width > view.width - margin) left = x - size.width;
  if (top + size.height > view.height - margin) top = y - size.height;
  return { left: Math.max(margin, left), top: Math.max(margin, top) };
}

// A floating element beside an anchor rectangle (a button, a bell, a name):
// on the `side` it prefers, or the other when the preferred one has no room,
// `gap` away from the anchor and moved up to stay `margin` above the bottom.
// Horizontally it starts at the anchor's left edge (`align: 'start'`) or
// ends at its right edge ('end'); one that would leave the window on the
// right moves left, to end at the anchor's right edge (`overflow:
// 'anchor'`) or at the window's margin ('view'); never past the left
// margin. Pure: no DOM.
export function placeAtAnchor(anchor, size, view, {
  side = 'below', gap = 0, margin = 0, align = 'start', overflow = 'view',
} = {}) {
  const above = anchor.top - gap - size.height;
  const below = anchor.bottom + gap;
  let top;
  if (side === 'above') top = above >= margin ? above : below;
  else top = below + size.height > view.height - margin && above >= margin ? above : below;
  if (top + size.height > view.height - margin) top = Math.max(margin, view.height - margin - size.height);
  let left = align === 'end' ? anchor.right - size.width : anchor.left;
  if (left + size.width > view.width - margin) {
    left = overflow === 'anchor' ? anchor.right - size.width : view.width - margin - size.width;
  }
  return { top, left: Math.max(margin, left) };
}
