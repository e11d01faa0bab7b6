// The window over a long list whose items have rows in the DOM: at most
// `size` items, numbers [start, end) of the list, moved in steps of `step`
// as the reader scrolls, and re-centred when a path jumps to an item far
// away. Appends at the newest end may run `slack` items past `size` before
// the older end gives way, all of them at once: dropping one row for every
// new one moves every other row and costs a layout of all of them each
// time. Pure: the numbers only; the program draws and drops the rows.
export function createListWindow({ size, step, slack = 0 }) {
  let start = 0;
  let end = 0;
  const excess = () => Math.max(0, end - start - size);

  return {
    get start() {
      return start;
    },
    get end() {
      return end;
    },

    contains(index) {
      return index >= start && index < end;
    },

    // Whether the window reaches the newest of `count` items.
    atNewest(count) {
      return end >= count;
    },

    // The newest items of `count`.
    toNewest(count) {
      end = count;
      start = Math.max(0, count - size);
    },

    // Centred on item `index` of `count`, as far as the list allows.
    around(index, count) {
      start = Math.min(Math.max(0, index - Math.floor(size / 2)), Math.max(0, count - size));
      end = Math.min(count, start + size);
    },

    // Item `count - 1` was appended. It is drawn when the window reached the
    // newest end; `dropOlder` rows then leave at the older end.
    added(count) {
      if (end !== count - 1) return { show: false, dropOlder: 0 };
      end = count;
      const dropOlder = excess() > slack ? excess() : 0;
      start += dropOlder;
      return { show: true, dropOlder };
    },

    // Item `index` was taken out of the list.
    removed(index) {
      if (index < start) {
        start -= 1;
        end -= 1;
      } else if (index < end) {
        end -= 1;
      }
    },

    // Items [from, to) to draw before the window; `dropNewer` rows leave at the newer end.
    older() {
      const to = start;
      const from = Math.max(0, start - step);
      start = from;
      const dropNewer = excess();
      end -= dropNewer;
      return { from, to, dropNewer };
    },

    // Items [from, to) of `count` to draw after the window; `dropOlder` rows leave at the older end.
    newer(count) {
      const from = end;
      const to = Math.min(count, end + step);
      end = to;
      const dropOlder = excess();
      start += dropOlder;
      return { from, to, dropOlder };
    },
  };
}
