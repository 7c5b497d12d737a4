// Chat with the operator on the portal pages (web/templates/portal/chat.html).
//
// Lists the device's conversation (oldest at the top), sends messages, and
// shows the operator's answers as they arrive on a portal socket of its
// own ("chat:message"), reconnecting with a growing pause. Texts are put in
// with textContent, never as HTML.
(function () {
  'use strict';
  var box = document.getElementById('qv-chat');
  if (!box || box.getAttribute('data-ready')) return;
  box.setAttribute('data-ready', '1');
  var log = document.getElementById('qv-chat-log');
  var form = document.getElementById('qv-chat-form');
  var text = document.getElementById('qv-chat-text');
  var msg = document.getElementById('qv-chat-msg');
  var seen = {};
  var plain = {
    'could not identify client': 'We could not identify your device. Reconnect to the Wi-Fi and reload this page.',
    'message cannot be empty': 'Write a message first.',
    'message exceeds 500 character limit': 'That message is too long. Please keep it shorter.'
  };
  function say(t, kind) {
    msg.textContent = t || '';
    msg.className = 'qv-msg' + (kind ? ' ' + kind : '');
  }
  function add(m) {
    if (!m || seen[m.id]) return;
    seen[m.id] = true;
    var li = document.createElement('li');
    li.style.cssText = 'margin:.35rem 0;padding:.45rem .6rem;border-radius:.5rem;border:1px solid var(--qv-border);max-width:85%';
    if (m.sender === 'client') li.style.marginLeft = 'auto';
    var who = document.createElement('strong');
    who.textContent = m.sender === 'operator' ? 'Operator: ' : 'You: ';
    li.appendChild(who);
    li.appendChild(document.createTextNode(String(m.message || '')));
    log.appendChild(li);
    log.scrollTop = log.scrollHeight;
  }
  function bytes(s) { return window.TextEncoder ? new TextEncoder().encode(s).length : s.length; }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var t = text.value.trim();
    if (!t) { say(plain['message cannot be empty'], 'qv-err'); return; }
    if (bytes(t) > 500) { say(plain['message exceeds 500 character limit'], 'qv-err'); return; }
    say('Sending…');
    fetch('/api/portal/chat', {
      method: 'POST', cache: 'no-store', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ message: t })
    }).then(function (r) {
      return r.json().then(function (j) { return { status: r.status, body: j || {} }; });
    }).then(function (a) {
      if (a.status === 201) { add(a.body); text.value = ''; say(''); return; }
      say(plain[a.body.error] || 'The message could not be sent. Please try again.', 'qv-err');
    }).catch(function () { say('No connection to the machine. Please try again.', 'qv-err'); });
  });

  var pause = 1000;
  function listen() {
    if (!window.WebSocket) return;
    var ws;
    try {
      ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/portal');
    } catch (e) { return; }
    ws.onopen = function () { pause = 1000; };
    ws.onmessage = function (ev) {
      var f;
      try { f = JSON.parse(ev.data); } catch (e) { return; }
      if (f && f.event === 'chat:message' && f.data) add(f.data);
    };
    ws.onclose = function () {
      setTimeout(listen, pause);
      pause = Math.min(pause * 2, 30000);
    };
  }

  fetch('/api/portal/chat?limit=50', { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
    return r.json().then(function (j) { return { status: r.status, body: j }; });
  }).then(function (a) {
    if (a.status !== 200 || !Array.isArray(a.body)) return;
    a.body.slice().reverse().forEach(add);
    box.hidden = false;
    listen();
  }).catch(function () {});
})();
