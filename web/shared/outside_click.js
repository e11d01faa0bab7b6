// A floating element (menu, dropdown, popover) closes on a press outside it:
// one capturing listener on the document while it is open. `listen` is a
// lifetime's listen (lifetime.js), so a program's end removes it too.
// Returns the function that removes the listener (call it when closing).
export function closeOnOutside(listen, { isInside, close, type = 'click' }) {
  let stop = null;
  stop = listen(document, type, (event) => {
    const target = event.target;
    if (target instanceof Node && isInside(target)) return;
    stop();
    close();
  }, true);
  return stop;
}
