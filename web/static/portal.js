// Captive portal behaviour for the landing and status pages.
//
// The pages carry every value this script needs as data attributes of
// #qv-portal (nothing is templated into the script). The script claims the
// coin slot, shows each coin live from the portal socket ("coin:inserted"),
// releases the slot on "Done", redeems vouchers, pauses and resumes, takes
// the free time and, on the status page, counts the session down while
// following the "session:*" events. Without a working socket the page still
// works: the lock countdown and the session countdown run locally, and a
// finished purchase is found by asking /api/portal/session.
(function () {
  'use strict';
  var root = document.getElementById('qv-portal');
  if (!root || root.getAttribute('data-ready')) return;
  root.setAttribute('data-ready', '1');
  var d = root.dataset;
  var page = d.page;
  var slot = /^\d+$/.test(d.slot || '') ? d.slot : '0';

  function $(id) { return document.getElementById(id); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function show(el, on) { if (el) el.hidden = !on; }
  function say(el, text, kind) {
    if (!el) return;
    el.textContent = text || '';
    el.className = 'qv-msg' + (kind ? ' ' + kind : '');
  }

  // The theme's colours and background come with the page (server-made).

  function fmtMins(m) {
    m = Math.floor(num(m));
    if (m < 60) return m + ' min';
    var h = Math.floor(m / 60), r = m % 60, days = Math.floor(h / 24);
    if (days > 0 && h % 24 === 0 && r === 0) return days + (days === 1 ? ' day' : ' days');
    return h + ' h' + (r ? ' ' + r + ' min' : '');
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function fmtClock(s) {
    s = Math.max(0, Math.floor(num(s)));
    var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), x = s % 60;
    return (h ? h + ':' + pad(m) : m) + ':' + pad(x);
  }
  function fmtBytes(b) {
    b = num(b);
    if (b >= 1073741824) return (b / 1073741824).toFixed(2) + ' GB';
    return (b / 1048576).toFixed(1) + ' MB';
  }
  function fmtPeso(p) { p = num(p); return p % 1 === 0 ? String(p) : p.toFixed(2); }
  function fmtMB(mb) {
    mb = Math.floor(num(mb));
    return mb >= 1024 && mb % 1024 === 0 ? mb / 1024 + ' GB' : mb + ' MB';
  }

  // What a sum of coins buys, counted from the rates on the page as the
  // machine counts it: the dearest rate as often as it fits, then the next,
  // in the current billing mode; what is left over buys nothing.
  var dataMode = d.billing === 'data';
  var buyRates = [];
  Array.prototype.forEach.call(document.querySelectorAll(dataMode ? '.qv-rates-data li' : '.qv-rates-time li'), function (li) {
    var price = li.querySelector('[data-peso]'), amount = li.querySelector(dataMode ? '[data-mb]' : '[data-mins]');
    if (!price || !amount) return;
    var r = { p: num(price.getAttribute('data-peso')), v: num(amount.getAttribute(dataMode ? 'data-mb' : 'data-mins')) };
    if (r.p > 0 && r.v > 0) buyRates.push(r);
  });
  buyRates.sort(function (a, b) { return b.p - a.p; });
  function buysText(sum) {
    sum = num(sum);
    if (!buyRates.length || !(sum > 0)) return '';
    var rest = sum, total = 0;
    buyRates.forEach(function (r) {
      while (rest + 1e-9 >= r.p) { total += r.v; rest -= r.p; }
    });
    rest = Math.round(rest * 100) / 100;
    if (!total) return 'Not enough for any rate yet: the least is ₱' + fmtPeso(buyRates[buyRates.length - 1].p) + '.';
    return 'That buys ' + (dataMode ? fmtMB(total) : fmtMins(total)) +
      (rest > 0 ? ' (₱' + fmtPeso(rest) + ' left over buys nothing yet)' : '') + '.';
  }

  Array.prototype.forEach.call(document.querySelectorAll('[data-mins]'), function (el) {
    el.textContent = fmtMins(el.getAttribute('data-mins'));
  });
  Array.prototype.forEach.call(document.querySelectorAll('[data-peso]'), function (el) {
    el.textContent = fmtPeso(el.getAttribute('data-peso'));
  });
  // Buttons sit in plain forms so the page works without scripts; with
  // them, the form post is replaced by the JSON call.
  function noSubmit(fn) { return function (e) { if (e) e.preventDefault(); fn(); }; }

  // The longest the page waits for an answer. A machine that is frozen,
  // restarting or out of reach is said to be not answering after it, and
  // the button that asked can be pressed again.
  var WAIT_MS = 10000;
  // A request to the machine; resolves to {status, body} and never rejects.
  // No answer within WAIT_MS, a refused connection or a broken answer give
  // status 0 (the machine is away).
  function ask(path, opts) {
    var ctl = window.AbortController ? new AbortController() : null;
    if (ctl) opts.signal = ctl.signal;
    var timer;
    var away = { status: 0, body: {} };
    var late = new Promise(function (resolve) {
      timer = setTimeout(function () { if (ctl) ctl.abort(); resolve(away); }, WAIT_MS);
    });
    var answer = fetch(path, opts).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) { return { status: r.status, body: j || {} }; });
    }).catch(function () { return away; });
    return Promise.race([answer, late]).then(function (res) { clearTimeout(timer); return res; });
  }
  // POST to a portal route.
  function post(path, body) {
    var opts = { method: 'POST', credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return ask(path, opts);
  }
  // The client's session: {status, body}, the body the session when 200.
  function getSession() {
    return ask('/api/portal/session', { credentials: 'same-origin', cache: 'no-store' });
  }
  // What a button's request that got no answer means for the customer,
  // after "The machine is not answering".
  var AWAY = 'The machine is not answering';
  // The machine's answers in a customer's words (the page carries the
  // table); an answer it does not know is never shown as it stands.
  var texts = [];
  try { texts = JSON.parse(d.texts || '[]'); } catch (e) { texts = []; }
  // A wait as the machine says it: seconds under a minute, else whole
  // minutes rounded up.
  function fmtWait(s) {
    s = Math.max(1, Math.floor(num(s)));
    return s < 60 ? s + ' s' : Math.ceil(s / 60) + ' min';
  }
  function errorText(res, away) {
    var raw = String((res.body && res.body.error) || '');
    if (res.status === 0) return AWAY + (away || '. Please try again in a moment.');
    for (var i = 0; i < texts.length; i++) {
      if (raw.indexOf(texts[i][0]) === 0) {
        var wait = res.body && res.body.retryAfterSecs;
        return texts[i][1].replace('{wait}', wait > 0 ? fmtWait(wait) : 'a few minutes');
      }
    }
    return 'Something went wrong. Please try again, or ask the attendant.';
  }
  function reload() { window.location.replace('/'); }
  // A sentence for the next page (the status page after a voucher or free
  // time), which reads it once.
  var SAID = 'qv-said';
  function sayNext(text) { try { sessionStorage.setItem(SAID, text); } catch (e) { /* no storage */ } }
  function takeSaid() {
    try { var t = sessionStorage.getItem(SAID); sessionStorage.removeItem(SAID); return t || ''; } catch (e) { return ''; }
  }

  // ---- Portal socket: one connection, reconnected with a growing delay.
  // Its opening and closing say whether the machine is there (the coin
  // panel listens); a frozen machine keeps the socket open, so the panel
  // also asks while it is held.
  var handlers = {}, presence = function () {};
  function on(ev, fn) { handlers[ev] = fn; }
  function connect(delay) {
    if (!d.mac || !window.WebSocket) return;
    var ws;
    try {
      ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/portal');
    } catch (e) { return; }
    ws.onopen = function () { delay = 1000; presence(true); };
    ws.onmessage = function (m) {
      var msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      var fn = msg && handlers[msg.event];
      if (fn) fn(msg.data || {});
    };
    ws.onclose = function () {
      presence(false);
      var next = Math.min((delay || 1000) * 2, 30000);
      setTimeout(function () { connect(next); }, delay || 1000);
    };
  }

  // ---- Coin slot.
  var coin = {
    box: $('qv-coin'), msg: $('qv-coin-msg'), total: $('qv-total'), lock: $('qv-lock'),
    claim: $('qv-claim'), done: $('qv-done'), drop: $('qv-drop'), held: false, away: false, watch: null, asking: false,
    dur: 60, left: 0, timer: null, music: null, sum: 0,
    min: num(d.min), minBox: $('qv-min'), minPeso: $('qv-min-peso'), unconverted: '', buys: $('qv-buys')
  };
  // Below the cheapest rate nothing can be bought: "done" stays disabled
  // while the hold lasts, and the minimum is shown.
  function belowMin() { return coin.min > 0 && coin.sum + 1e-6 < coin.min; }
  function gateDone() {
    if (coin.done) coin.done.disabled = belowMin();
    if (coin.minBox) {
      show(coin.minBox, coin.min > 0);
      if (coin.minPeso) coin.minPeso.textContent = fmtPeso(coin.min);
    }
  }
  function lockTick() {
    coin.left -= 1;
    if (coin.lock) coin.lock.textContent = Math.max(0, coin.left);
    if (coin.left <= 0) finish('Time is up.');
  }
  function hold(secs) {
    coin.held = true;
    coin.dur = secs;
    coin.left = secs;
    coin.sum = 0;
    coin.unconverted = '';
    gateDone();
    if (coin.total) coin.total.textContent = '0';
    if (coin.buys) coin.buys.textContent = '';
    if (coin.lock) coin.lock.textContent = secs;
    show(coin.box.querySelector('.qv-idle'), false);
    show(coin.box.querySelector('.qv-active'), true);
    say(coin.msg, 'The coin slot is yours. Drop your coins now.', 'ok');
    coin.away = false;
    show(coin.drop, true);
    clearInterval(coin.timer);
    coin.timer = setInterval(lockTick, 1000);
    clearInterval(coin.watch);
    coin.watch = setInterval(watchMachine, 5000);
    if (d.music && /^\/theme\/[\w.\-]+$/.test(d.music)) {
      try { coin.music = new Audio(d.music); coin.music.loop = true; coin.music.play().catch(function () {}); } catch (e) { /* no audio */ }
    }
    if (coin.done) coin.done.focus();
  }
  function unhold() {
    coin.held = false;
    coin.away = false;
    clearInterval(coin.timer);
    clearInterval(coin.watch);
    show(coin.drop, true);
    if (coin.music) { coin.music.pause(); coin.music = null; }
    show(coin.box.querySelector('.qv-active'), false);
    show(coin.box.querySelector('.qv-idle'), true);
  }
  // While the slot is held the machine must be there to count the coins:
  // away, the countdown stops and the customer is told to hold the coins;
  // back, the countdown goes on from where it stopped.
  function machineAway() {
    if (!coin.held || coin.away) return;
    coin.away = true;
    clearInterval(coin.timer);
    show(coin.drop, false);
    say(coin.msg, AWAY + ', so do not drop coins now: a coin dropped now may not be counted. ' +
      'Wait until this page says the machine is back.', 'err');
  }
  function machineBack() {
    if (!coin.held || !coin.away) return;
    coin.away = false;
    show(coin.drop, true);
    clearInterval(coin.timer);
    coin.timer = setInterval(lockTick, 1000);
    say(coin.msg, 'The machine is answering again. Drop your coins now.', 'ok');
  }
  function watchMachine() {
    if (!coin.held || coin.asking) return;
    coin.asking = true;
    getSession().then(function (res) {
      coin.asking = false;
      if (res.status === 0) machineAway(); else machineBack();
    });
  }
  presence = function (up) { if (up) machineBack(); else machineAway(); };

  // The slot is released (done pressed or lock ran out): the machine turns
  // the total into time. Wait for the session to show up, then reload.
  function finish(why) {
    if (!coin.held) return;
    var paid = coin.sum > 0;
    unhold();
    if (!paid) { say(coin.msg, (why ? why + ' ' : '') + 'No coins were inserted.'); return; }
    if (!(coin.min > 0)) {
      say(coin.msg, 'No rate is set up for this machine yet, so ₱' + fmtPeso(coin.sum) +
        ' cannot buy time. The amount is recorded; show this to the attendant.', 'err');
      return;
    }
    if (belowMin()) {
      say(coin.msg, (why ? why + ' ' : '') + '₱' + fmtPeso(coin.sum) + ' is below the minimum of ₱' + fmtPeso(coin.min) +
        ': no time was added. The amount is recorded; show this to the operator.', 'err');
      return;
    }
    say(coin.msg, 'Thank you! Starting your time…', 'ok');
    waitForSession(0);
  }
  function waitForSession(tries) {
    getSession().then(function (res) {
      var s = res.status === 200 ? res.body : null;
      if (coin.unconverted) return say(coin.msg, coin.unconverted, 'err');
      if (s && s.active && page === 'landing') return reload();
      if (page === 'status') return reload();
      if (tries < 10) setTimeout(function () { waitForSession(tries + 1); }, 1000);
      else say(coin.msg, 'Your time has not started yet. Reload this page; if it still has not started, show this screen to the attendant.', 'err');
    });
  }
  function claim() {
    var path = (page === 'status' ? '/api/portal/insert-money' : '/api/portal/claim-coinslot') + '?slot=' + slot;
    coin.claim.disabled = true;
    say(coin.msg, 'Reserving the coin slot…');
    post(path).then(function (res) {
      coin.claim.disabled = false;
      if (res.status === 200 && res.body.success) return hold(num(res.body.lockDuration) || 60);
      if (res.status === 409 && res.body.remainingSecs) {
        return say(coin.msg, 'Someone else is using the coin slot. Try again in ' + res.body.remainingSecs + ' s; we will tell you when it is free.', 'err');
      }
      say(coin.msg, errorText(res, ', so the coin slot is not yours yet: do not drop coins now. ' +
        'Tap "Insert coin" to try again in a moment.'), 'err');
    });
  }
  function done() {
    coin.done.disabled = true;
    post('/api/portal/release-coinslot?slot=' + slot).then(function (res) {
      gateDone();
      if (res.status === 200 || res.status === 409) finish(''); // 409: the lock had run out already
      else say(coin.msg, errorText(res, ', so your coins have not been turned into time yet. ' +
        'Do not drop more coins; tap Done again in a moment. If the machine does not come back, show this screen to the attendant.'), 'err');
    });
  }
  if (coin.box && coin.claim) {
    coin.claim.addEventListener('click', noSubmit(claim));
    coin.done.addEventListener('click', noSubmit(done));
    on('coin:inserted', function (x) {
      if (!coin.held) return;
      coin.sum = num(x.total);
      coin.total.textContent = fmtPeso(x.total);
      if (coin.buys) coin.buys.textContent = buysText(x.total);
      coin.total.parentNode.classList.remove('bump');
      void coin.total.parentNode.offsetWidth;
      coin.total.parentNode.classList.add('bump');
      coin.left = coin.dur; // every coin restarts the hold
      gateDone();
      say(coin.msg, '+₱' + fmtPeso(x.added) + ' received.' +
        (belowMin() ? ' Insert at least ₱' + fmtPeso(coin.min) + ' in all.' : ''), 'ok');
    });
    // The machine could not turn the money into time: say so plainly.
    on('coin:unconverted', function (x) {
      coin.unconverted = String(x.message || 'Your coins could not buy anything; the amount is recorded.');
      say(coin.msg, coin.unconverted, 'err');
    });
    on('coinslot:available', function () {
      if (!coin.held) say(coin.msg, 'The coin slot is free now. Tap "Insert coin".', 'ok');
    });
  }

  // ---- Voucher: JSON when scripted; the plain form post works without us.
  var vform = $('qv-voucher');
  if (vform) {
    vform.addEventListener('submit', function (e) {
      e.preventDefault();
      var msg = $('qv-voucher-msg'), code = $('qv-code').value;
      if (!code.trim()) return say(msg, 'Enter your voucher code.', 'err');
      var btn = vform.querySelector('button');
      btn.disabled = true;
      post('/api/portal/voucher', { code: code }).then(function (res) {
        btn.disabled = false;
        if (res.status === 200 && res.body.success) {
          say(msg, 'Voucher accepted: ' + fmtMins(res.body.durationMins) + ' added.', 'ok');
          sayNext('Voucher accepted: +' + fmtMins(res.body.durationMins) + '.');
          setTimeout(reload, 800);
        } else say(msg, errorText(res, ', so your voucher has not been added yet. Tap Redeem to try again in a moment.'), 'err');
      });
    });
  }

  // ---- Free time.
  var free = $('qv-free');
  if (free) {
    free.addEventListener('click', function (e) {
      e.preventDefault();
      free.disabled = true;
      post('/api/portal/free-time').then(function (res) {
        if (res.status === 200 && res.body.success) {
          say($('qv-free-msg'), 'Enjoy ' + fmtMins(res.body.durationMins) + ' of free Wi-Fi!', 'ok');
          sayNext(fmtMins(res.body.durationMins) + ' of free time added. Enjoy the Wi-Fi!');
          setTimeout(reload, 800);
        } else {
          free.disabled = false;
          say($('qv-free-msg'), errorText(res, ', so no free time was added yet. Tap "Get free time" to try again in a moment.'), 'err');
        }
      });
    });
  }

  // ---- Status page: the countdown and the session events.
  if (page === 'status') {
    var st = {
      left: num(d.remaining), used: num(d.used), limit: num(d.limit), paused: d.paused === '1',
      clock: $('qv-remaining'), state: $('qv-state'), msg: $('qv-status-msg'),
      pause: $('qv-pause'), resume: $('qv-resume'), comeback: $('qv-comeback'), ended: false
    };
    var drawStatus = function () {
      st.clock.textContent = fmtClock(st.left);
      show(st.pause.form || st.pause, !st.paused);
      show(st.resume.form || st.resume, st.paused);
      show(st.comeback, st.paused);
      if (st.limit > 0) {
        show($('qv-data'), true);
        $('qv-used').textContent = fmtBytes(st.used);
        $('qv-limit').textContent = fmtBytes(st.limit);
        $('qv-data-bar').value = Math.min(100, st.used * 100 / st.limit);
      }
    };
    var setState = function (text) { if (st.state.textContent !== text) st.state.textContent = text; };
    var end = function (text) {
      if (st.ended) return;
      st.ended = true;
      st.left = 0;
      drawStatus();
      setState(text);
      setTimeout(reload, 1500);
    };
    drawStatus();
    var said = takeSaid();
    if (said) say(st.msg, said, 'ok');
    setInterval(function () {
      if (st.paused || st.ended) return;
      if (st.left > 0) st.left -= 1;
      drawStatus();
      if (st.left <= 0) { // the machine ends the session on its own tick
        // (a machine that does not answer ends nothing: the next tick asks again)
        setTimeout(function () {
          getSession().then(function (res) { if (res.status === 200 && !res.body.active) end('Your time is up.'); });
        }, 2000);
      }
    }, 1000);
    on('session:tick', function (x) {
      st.left = num(x.remainingSecs);
      st.used = num(x.dataUsed);
      st.limit = num(x.dataLimit);
      drawStatus();
    });
    on('session:extend', function (x) {
      st.left = num(x.remainingSecs);
      drawStatus();
      say(st.msg, fmtMins(Math.round(num(x.addedSecs) / 60)) + ' added.', 'ok');
    });
    on('session:pause', function (x) {
      st.paused = true; st.left = num(x.remainingSecs); drawStatus();
      setState('Paused: your time is on hold. Tap Resume to go back online.');
    });
    on('session:resume', function (x) {
      st.paused = false; st.left = num(x.remainingSecs); drawStatus();
      setState('Connected. Enjoy the internet.');
    });
    on('session:start', function () { reload(); });
    on('session:expire', function () { end('Your time is up.'); });
    on('session:kick', function () { end('Your session was ended by the operator.'); });
    var act = function (btn, path, paused, text, away) {
      btn.disabled = true;
      post(path).then(function (res) {
        btn.disabled = false;
        if (res.status === 200 && res.body.success) {
          st.paused = paused; drawStatus(); setState(text); say(st.msg, '');
          (paused ? st.resume : st.pause).focus();
        } else say(st.msg, errorText(res, away), 'err');
      });
    };
    // A pause or resume sent to a machine that does not answer may still be
    // carried out when it comes back; the session events then show it.
    st.pause.addEventListener('click', function (e) {
      e.preventDefault();
      act(st.pause, '/api/portal/pause', true, 'Paused: your time is on hold. Tap Resume to go back online.',
        ', so your time is not paused and keeps running. Tap Pause to try again in a moment.');
    });
    st.resume.addEventListener('click', function (e) {
      e.preventDefault();
      act(st.resume, '/api/portal/resume', false, 'Connected. Enjoy the internet.',
        ', so you are not back online yet; your time stays on hold. Tap Resume to try again in a moment.');
    });
    var go = $('qv-go');
    if (go && /^https?:\/\//i.test(d.redirect || '')) { go.href = d.redirect; show(go, true); }
  } else {
    on('session:start', function () { if (!coin.held) reload(); });
  }

  connect(1000);
})();
