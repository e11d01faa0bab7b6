// What a program starts on long-lived targets (listeners on the document,
// the window or the page skeleton, intervals, one-shot timers) is started
// through a lifetime, so that one call to end() stops all of it and clears
// the module state registered with onEnd. Nothing here touches the DOM by
// itself: targets are passed in.

export function createLifetime() {
  const stops = new Set();
  const installed = new Set();
  const resets = [];
  let generation = 0;

  const track = (stop) => {
    stops.add(stop);
    return stop;
  };

  return {
    // addEventListener that end() undoes; returns the function that undoes it now.
    listen(target, type, fn, options) {
      if (!target) return () => {};
      target.addEventListener(type, fn, options);
      const stop = () => {
        target.removeEventListener(type, fn, options);
        stops.delete(stop);
      };
      return track(stop);
    },

    every(fn, ms) {
      const id = setInterval(fn, ms);
      const stop = () => {
        clearInterval(id);
        stops.delete(stop);
      };
      return track(stop);
    },

    // setTimeout that end() cancels; returns the cancel function.
    later(fn, ms = 0) {
      let stop = null;
      const id = setTimeout(() => {
        stops.delete(stop);
        fn();
      }, ms);
      stop = () => {
        clearTimeout(id);
        stops.delete(stop);
      };
      return track(stop);
    },

    // Runs `fn` once the next frame has been painted, or after `ms` where no
    // frame comes (a hidden tab): work that changes nothing on screen then
    // does not hold up the frame that shows what just changed.
    afterFrame(fn, ms = 100) {
      let done = false;
      let stopFallback = null;
      const once = () => {
        if (done) return;
        done = true;
        stopFallback();
        fn();
      };
      stopFallback = this.later(once, ms);
      // The timeout queued in the frame's callback runs after its paint.
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => this.later(once, 0));
    },

    // `stop` runs at the next end() (a subscription, an observer).
    own(stop) {
      const once = () => {
        stops.delete(once);
        stop();
      };
      return track(once);
    },

    // Runs `install` the first time `key` is asked for since the last end():
    // the one "install once" guard of a program.
    once(key, install) {
      if (installed.has(key)) return false;
      installed.add(key);
      install();
      return true;
    },

    // `fn` runs at every end(): module state goes back to its start value.
    onEnd(fn) {
      resets.push(fn);
    },

    // How many listeners and timers are live (for tests and benchmarks).
    get size() {
      return stops.size;
    },

    // Changes at every end(): work that awaited across one compares it and stops.
    get generation() {
      return generation;
    },

    end() {
      generation += 1;
      for (const stop of [...stops]) stop();
      installed.clear();
      for (const reset of resets) reset();
    },
  };
}
