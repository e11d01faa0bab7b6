// A list of messages with the operations the client applies to it (add a
// new one, patch fields, remove, replace the whole list) and a change
// notification to which the views that draw the rows subscribe. Pure: no DOM.
//
// Changes handed to subscribers:
//   { kind: 'reset' }                   the whole list was replaced (or merged into)
//   { kind: 'add', msg }                msg was appended (the newest end)
//   { kind: 'patch', msg, fields }      fields were assigned to msg
//   { kind: 'remove', id, msg, index }  msg is gone; it was number `index`
export function createMessageStore() {
  let list = [];
  let byId = new Map();
  const watchers = new Set();
  const tell = (change) => {
    for (const fn of [...watchers]) fn(change);
  };

  return {
    // The messages, oldest first (read it; change it only through the store).
    get list() {
      return list;
    },

    get(id) {
      return byId.get(id) || null;
    },

    // Replaces the list; `quiet` leaves the views as they are (a channel
    // being switched keeps its rows until the new ones come).
    reset(messages = [], { quiet = false } = {}) {
      list = messages.slice();
      byId = new Map(list.map((m) => [m.id, m]));
      if (!quiet) tell({ kind: 'reset' });
    },

    // Appends a message not held yet; false for one already there (the send
    // answer and the socket's event both bring it).
    upsert(msg) {
      if (!msg || msg.id === undefined || msg.id === null || byId.has(msg.id)) return false;
      list.push(msg);
      byId.set(msg.id, msg);
      tell({ kind: 'add', msg });
      return true;
    },

    // Adds the messages not held yet, each in its place by id (before the
    // first held one with a greater id), and tells a reset: some may belong
    // before messages already drawn. Returns the ones added, oldest first.
    mergeInOrder(messages) {
      const fresh = [];
      for (const m of messages) {
        if (m && typeof m.id === 'number' && !byId.has(m.id) && !fresh.some((f) => f.id === m.id)) fresh.push(m);
      }
      if (fresh.length === 0) return fresh;
      fresh.sort((a, b) => a.id - b.id);
      const merged = [];
      let next = 0;
      for (const m of list) {
        while (next < fresh.length && typeof m.id === 'number' && fresh[next].id < m.id) merged.push(fresh[next++]);
        merged.push(m);
      }
      merged.push(...fresh.slice(next));
      list = merged;
      for (const m of fresh) byId.set(m.id, m);
      tell({ kind: 'reset' });
      return fresh;
    },

    // Assigns `fields` to the held message; the message, or null when not held.
    patch(id, fields) {
      const msg = byId.get(id);
      if (!msg) return null;
      Object.assign(msg, fields);
      tell({ kind: 'patch', msg, fields });
      return msg;
    },

    remove(id) {
      const msg = byId.get(id);
      if (!msg) return false;
      byId.delete(id);
      const index = list.indexOf(msg);
      list.splice(index, 1);
      tell({ kind: 'remove', id, msg, index });
      return true;
    },

    // Returns the function that ends the subscription.
    subscribe(fn) {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
  };
}
