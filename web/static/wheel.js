// The prize wheel on the portal pages (web/templates/portal/wheel.html).
//
// Shows the active prizes as equal slices of a disc, the spins left today,
// and spins: the server draws the prize and records it; the disc only
// turns to the slice of the prize the server answered. Prize names and
// colours are put in with textContent and a #rrggbb check, never as HTML.
(function () {
  'use strict';
  var box = document.getElementById('qv-wheel');
  if (!box || box.getAttribute('data-ready')) return;
  box.setAttribute('data-ready', '1');
  var disc = document.getElementById('qv-wheel-disc');
  var list = document.getElementById('qv-wheel-prizes');
  var left = document.getElementById('qv-wheel-left');
  var msg = document.getElementById('qv-wheel-msg');
  var button = document.getElementById('qv-spin');
  var hex = /^#[0-9a-fA-F]{6}$/;
  var prizes = [];
  var turned = 0;

  // What customers read for the server's known refusals.
  var plain = {
    'spin wheel is disabled': 'The prize wheel is closed right now.',
    'no spins remaining today': 'You have used your spins for today. Come back tomorrow!',
    'no prizes configured': 'There are no prizes to win right now.',
    'client not identified': 'We could not identify your device. Reconnect to the Wi-Fi and reload this page.'
  };
  function say(text, kind) {
    msg.textContent = text || '';
    msg.className = 'qv-msg' + (kind ? ' ' + kind : '');
  }
  function getJSON(path) {
    return fetch(path, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      return r.json().then(function (j) { return { status: r.status, body: j }; });
    });
  }
  function showLeft(n) {
    left.textContent = n > 0 ? (n === 1 ? '1 spin left today' : n + ' spins left today') : 'No spins left today. Come back tomorrow!';
    button.disabled = !(n > 0);
  }
  function draw() {
    var n = prizes.length, stops = [];
    prizes.forEach(function (p, i) {
      var c = hex.test(p.color || '') ? p.color : (i % 2 ? '#52525b' : '#71717a');
      stops.push(c + ' ' + (i * 360 / n) + 'deg ' + ((i + 1) * 360 / n) + 'deg');
    });
    disc.style.background = 'conic-gradient(' + stops.join(',') + ')';
    list.textContent = '';
    prizes.forEach(function (p) {
      var li = document.createElement('li');
      var dot = document.createElement('span');
      dot.setAttribute('aria-hidden', 'true');
      dot.style.cssText = 'display:inline-block;width:.8rem;height:.8rem;border-radius:50%;margin-right:.4rem;vertical-align:middle';
      dot.style.background = hex.test(p.color || '') ? p.color : '#71717a';
      li.appendChild(dot);
      li.appendChild(document.createTextNode(String(p.name || '')));
      list.appendChild(li);
    });
  }
  function won(h) {
    if (h.prizeType === 'nothing') return 'Better luck next time!';
    return 'You won: ' + h.prizeName + '. Show this screen to the operator to claim it.';
  }

  button.addEventListener('click', function () {
    button.disabled = true;
    say('Spinning…');
    fetch('/api/portal/spin', { method: 'POST', cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      return r.json().then(function (j) { return { status: r.status, body: j || {} }; });
    }).then(function (a) {
      if (a.status !== 200) {
        say(plain[a.body.error] || 'The wheel could not spin. Please try again.', 'qv-err');
        return getJSON('/api/portal/spin/remaining').then(function (r) { showLeft(r.body.remaining || 0); });
      }
      var i = 0;
      prizes.forEach(function (p, k) { if (p.id === a.body.prizeId) i = k; });
      var slice = 360 / prizes.length;
      // Whole turns, then the middle of the won slice under the pointer.
      turned += 5 * 360 + (360 - (turned % 360)) + (360 - (i + 0.5) * slice);
      disc.style.transform = 'rotate(' + turned + 'deg)';
      setTimeout(function () {
        say(won(a.body), a.body.prizeType === 'nothing' ? '' : 'qv-ok');
        getJSON('/api/portal/spin/remaining').then(function (r) { showLeft(r.body.remaining || 0); });
      }, 3300);
    }).catch(function () {
      say('No connection to the machine. Please try again.', 'qv-err');
      button.disabled = false;
    });
  });

  getJSON('/api/portal/spin/prizes').then(function (a) {
    if (a.status !== 200 || !Array.isArray(a.body) || !a.body.length) return;
    prizes = a.body;
    draw();
    box.hidden = false;
    return getJSON('/api/portal/spin/remaining').then(function (r) {
      if (r.status === 200) showLeft(r.body.remaining || 0);
      else { button.disabled = true; say(plain[r.body.error] || ''); }
    });
  }).catch(function () {});
})();
