/*
 * Connection status poller.
 *
 * Polls the UI server's health endpoint and then an optional backend ping,
 * and shows the outcome as one of three states on a dot (and an optional
 * label): "connected", "backend-down" or "disconnected". Clicking the dot
 * opens a Bootstrap popover with the details of the last check and a
 * "Recheck now" button. Polling pauses while the page is hidden.
 *
 * Globals: startConnectionStatusPoller(options), _connectionStatusPollNow(),
 * _connectionStatusState (the last state; undefined until the first poll).
 */
(function () {
  'use strict';

  var HEALTH_TIMEOUT_MS = 3000;
  var POPOVER_RETRY_MS = 250;
  var POPOVER_MAX_TRIES = 20;
  var FALLBACK_SERVICE_NAME = 'olve_assistance';

  var DEFAULTS = {
    healthUrl: null,
    pingFn: null,
    dotId: 'status-dot',
    labelId: 'status-label',
    intervalMs: 5000,
    onStateChange: null,
    extraInfoFn: null
  };

  var STATES = {
    connected: {
      dotClass: '',
      label: '',
      tooltip: 'Connected — click for details',
      heading: 'Connected',
      color: '#3fb950'
    },
    'backend-down': {
      dotClass: 'backend-down',
      label: 'backend down',
      tooltip: 'Backend unreachable — click for details',
      heading: 'Backend Down',
      color: '#f0a500'
    },
    disconnected: {
      dotClass: 'disconnected',
      label: 'disconnected',
      tooltip: 'Disconnected — click for details',
      heading: 'Disconnected',
      color: '#f85149'
    }
  };

  var PENDING = 'pending';

  var options = null;
  var timer = null;
  var state;
  var popover = null;
  var popoverDot = null;
  var popoverContent = null;
  var popoverRetryTimer = null;
  var visibilityListener = null;
  var outsideClickListening = false;
  // Each poll gets a number; only the newest poll may draw its outcome.
  var pollSeq = 0;

  var lastCheck = freshCheck();

  function freshCheck() {
    return {
      time: null,
      server: PENDING, // PENDING, true or false
      serverDetail: '',
      serverError: '',
      backend: PENDING, // PENDING, true, false, or null when there is no ping
      backendDetail: '',
      backendError: '',
      extra: []
    };
  }

  function isHidden() {
    return document.visibilityState === 'hidden';
  }

  function errorMessage(err) {
    if (err && typeof err === 'object' && 'message' in err) return String(err.message);
    return err === undefined || err === null ? '' : String(err);
  }

  // ----- Timer -------------------------------------------------------------

  function stopTimer() {
    if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  }

  function startPolling() {
    stopTimer();
    pollNow();
    timer = setInterval(pollNow, options.intervalMs);
  }

  // ----- One poll ----------------------------------------------------------

  function fetchHealth(url) {
    var init = { cache: 'no-store' };
    var cancelTimer = null;
    if (typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function') {
      init.signal = AbortSignal.timeout(HEALTH_TIMEOUT_MS);
    } else if (typeof AbortController !== 'undefined') {
      var controller = new AbortController();
      init.signal = controller.signal;
      cancelTimer = setTimeout(function () { controller.abort(); }, HEALTH_TIMEOUT_MS);
    }
    return fetch(url, init).then(function (response) {
      if (cancelTimer !== null) clearTimeout(cancelTimer);
      return response;
    }, function (err) {
      if (cancelTimer !== null) clearTimeout(cancelTimer);
      throw err;
    });
  }

  function pollNow() {
    if (!options) return Promise.resolve();
    var opts = options;
    var seq = ++pollSeq;
    var check = freshCheck();
    check.time = new Date();
    if (typeof opts.pingFn !== 'function') check.backend = null;
    lastCheck = check;
    refreshPopover();

    function current() {
      return seq === pollSeq && opts === options;
    }

    function finish(newState, detail) {
      if (!current()) return;
      endPoll(newState, detail);
    }

    return fetchHealth(opts.healthUrl).then(function (response) {
      if (!response.ok) {
        check.server = false;
        check.serverError = 'HTTP ' + response.status;
        return finish('disconnected', check.serverError);
      }
      return response.text().then(function (body) {
        var doc;
        try {
          doc = JSON.parse(body);
        } catch (e) {
          doc = {};
        }
        if (!doc || typeof doc !== 'object') doc = {};
        check.server = true;
        check.serverDetail = (doc.service ? String(doc.service) : FALLBACK_SERVICE_NAME) +
          (doc.version ? ' v' + doc.version : '');
        return backendStep();
      });
    }, function (err) {
      check.server = false;
      check.serverError = errorMessage(err);
      return finish('disconnected', check.serverError);
    });

    function backendStep() {
      if (!current()) return undefined;
      if (typeof opts.pingFn !== 'function') return extraStep();
      refreshPopover();
      var ping;
      try {
        ping = Promise.resolve(opts.pingFn());
      } catch (err) {
        ping = Promise.reject(err);
      }
      return ping.then(function () {
        check.backend = true;
        check.backendDetail = 'responding';
        return extraStep();
      }, function (err) {
        check.backend = false;
        check.backendError = errorMessage(err);
        return finish('backend-down', check.backendError);
      });
    }

    function extraStep() {
      if (!current()) return undefined;
      if (typeof opts.extraInfoFn !== 'function') return finish('connected');
      var rows;
      try {
        rows = Promise.resolve(opts.extraInfoFn());
      } catch (err) {
        rows = Promise.reject(err);
      }
      return rows.then(function (list) {
        check.extra = Array.isArray(list) ? list : [];
      }, function () {
        check.extra = [];
      }).then(function () {
        return finish('connected');
      });
    }
  }

  function endPoll(newState, detail) {
    state = newState;
    window._connectionStatusState = newState;
    refreshPopover();
    var look = STATES[newState];
    var dot = document.getElementById(options.dotId);
    if (dot) {
      dot.className = look.dotClass ? 'status-dot ' + look.dotClass : 'status-dot';
      dot.setAttribute('title', look.tooltip);
    }
    var label = document.getElementById(options.labelId);
    if (label) label.textContent = look.label;
    if (typeof options.onStateChange === 'function') {
      try {
        options.onStateChange(newState, newState === 'connected' ? undefined : detail);
      } catch (e) {
        /* a faulty listener must not stop the poller */
      }
    }
  }

  // ----- Popover -----------------------------------------------------------

  function el(tag, style, text) {
    var node = document.createElement(tag);
    if (style) node.setAttribute('style', style);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function checkRow(name, outcome, okText, errText) {
    var row = el('div', 'display:flex;gap:6px;align-items:baseline;margin:3px 0');
    row.appendChild(el('span', 'font-weight:600;white-space:nowrap', name + ':'));
    if (outcome === PENDING) {
      row.appendChild(el('span', 'opacity:0.7', 'Checking…'));
    } else if (outcome) {
      row.appendChild(el('span', null, '✅ ' + okText));
    } else {
      row.appendChild(el('span', 'color:#f85149;overflow-wrap:anywhere', '❌ ' + errText));
    }
    return row;
  }

  function buildContent() {
    if (!popoverContent) {
      popoverContent = document.createElement('div');
      popoverContent.className = 'conn-status-popover';
      popoverContent.setAttribute('style', 'min-width:220px');
    }
    var box = popoverContent;
    while (box.firstChild) box.removeChild(box.firstChild);

    var look = state ? STATES[state] : null;
    box.appendChild(el('div', 'font-weight:700;margin-bottom:6px;color:' +
      (look ? look.color : STATES.disconnected.color), look ? look.heading : 'Checking…'));

    var check = lastCheck;
    box.appendChild(checkRow('UI Server', check.server,
      check.serverDetail || 'ok', check.serverError || 'unreachable'));
    if (check.server !== false && check.backend !== null) {
      box.appendChild(checkRow('Backend', check.backend,
        check.backendDetail || 'responding', check.backendError || 'unreachable'));
    }
    (check.extra || []).forEach(function (item) {
      if (!item) return;
      var row = el('div', 'display:flex;gap:6px;margin:3px 0');
      row.appendChild(el('span', 'font-weight:600;white-space:nowrap', String(item.label) + ':'));
      row.appendChild(el('span', 'overflow-wrap:anywhere', item.value === undefined ? '' : String(item.value)));
      box.appendChild(row);
    });
    box.appendChild(el('div', 'margin-top:6px;font-size:0.85em;opacity:0.75',
      'Last checked: ' + (check.time ? check.time.toLocaleTimeString() : '—')));

    var button = el('button', null, '↺ Recheck now');
    button.type = 'button';
    button.className = 'btn btn-sm btn-outline-secondary conn-status-recheck';
    button.addEventListener('click', function (ev) {
      ev.stopPropagation();
      window._connectionStatusPollNow();
    });
    box.appendChild(button);
    return box;
  }

  function popoverIsOpen() {
    return !!(popover && popover.tip && popover.tip.isConnected);
  }

  function refreshPopover() {
    if (!popoverIsOpen()) return;
    buildContent();
    if (typeof popover.update === 'function') popover.update();
  }

  function disposePopover() {
    if (popoverRetryTimer !== null) {
      clearTimeout(popoverRetryTimer);
      popoverRetryTimer = null;
    }
    if (popover) {
      try {
        popover.dispose();
      } catch (e) {
        /* already gone */
      }
    }
    popover = null;
    popoverDot = null;
  }

  function setUpPopover(dot, tries) {
    popoverRetryTimer = null;
    var bs = window.bootstrap;
    if (!bs || typeof bs.Popover !== 'function') {
      if (tries + 1 < POPOVER_MAX_TRIES) {
        popoverRetryTimer = setTimeout(function () { setUpPopover(dot, tries + 1); }, POPOVER_RETRY_MS);
      }
      return;
    }
    var existing = typeof bs.Popover.getInstance === 'function' ? bs.Popover.getInstance(dot) : null;
    if (existing) existing.dispose();
    dot.style.cursor = 'pointer';
    popover = new bs.Popover(dot, {
      trigger: 'click',
      placement: 'bottom',
      html: true,
      title: 'Connection Status',
      content: buildContent
    });
    popoverDot = dot;
    if (!outsideClickListening) {
      outsideClickListening = true;
      document.addEventListener('click', function (ev) {
        if (!popover || !popoverDot) return;
        var target = ev.target;
        if (popoverDot.contains(target)) return;
        if (popover.tip && popover.tip.contains(target)) return;
        if (popoverIsOpen()) popover.hide();
      });
    }
  }

  // ----- Public ------------------------------------------------------------

  function startConnectionStatusPoller(opts) {
    stopTimer();
    if (visibilityListener) {
      document.removeEventListener('visibilitychange', visibilityListener);
      visibilityListener = null;
    }
    disposePopover();

    options = {};
    Object.keys(DEFAULTS).forEach(function (key) {
      var given = opts ? opts[key] : undefined;
      options[key] = given === undefined || given === null ? DEFAULTS[key] : given;
    });
    state = undefined;
    window._connectionStatusState = undefined;
    lastCheck = freshCheck();
    pollSeq++;

    var dot = document.getElementById(options.dotId);
    if (dot) setUpPopover(dot, 0);

    visibilityListener = function () {
      if (isHidden()) {
        stopTimer();
      } else {
        startPolling();
      }
    };
    document.addEventListener('visibilitychange', visibilityListener);

    if (!isHidden()) startPolling();
  }

  window.startConnectionStatusPoller = startConnectionStatusPoller;
  window._connectionStatusPollNow = function () {
    return pollNow();
  };
  window._connectionStatusState = undefined;
})();
