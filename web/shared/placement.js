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
