// Chat screen: the operator's side of the customer chat. Conversations are
// keyed by the customer device's MAC; new customer messages arrive live over
// the admin socket and mark their conversation unread here.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, adminSocket } from '../lib/api.js';
import { Page, Section, Field, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatTime } from '../lib/format.js';

const MAC_RE = /^([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}$/;

// Merges the known client MACs and the MACs of live messages into one list of
// conversations, the ones with unread customer messages first.
export function conversationList(clients, unreadByMac) {
  const seen = new Map();
  for (const [mac, n] of Object.entries(unreadByMac)) seen.set(mac, { mac, unread: n, label: '' });
  for (const c of clients) {
    if (!c?.mac) continue;
    const cur = seen.get(c.mac) || { mac: c.mac, unread: 0, label: '' };
    cur.label = c.hostname || c.ipAddress || '';
    seen.set(c.mac, cur);
  }
  return [...seen.values()].sort((a, b) => b.unread - a.unread);
}

export function unreadText(n) {
  if (!n) return 'No unread customer messages.';
  return n === 1 ? '1 unread customer message.' : `${n} unread customer messages.`;
}

function Conversation({ mac, onRead, live }) {
  const loaded = useLoad(`/api/admin/chat/${encodeURIComponent(mac)}?limit=100`, [mac]);
  const { data, error, reload } = loaded;
  const [text, setText] = useState('');
  const end = useRef(null);
  useEffect(() => { if (live) reload(); }, [live]);
  useEffect(() => {
    api('POST', `/api/admin/chat/${encodeURIComponent(mac)}/read`).then(onRead, () => {});
  }, [mac, data]);
  useEffect(() => { end.current?.scrollIntoView?.({ block: 'end' }); }, [data]);

  const send = async () => {
    const message = text.trim();
    if (!message) return;
    await api('POST', `/api/admin/chat/${encodeURIComponent(mac)}`, { message });
    setText('');
    reload();
  };
  const messages = [...(data || [])].reverse();
  return (
    <Section title={`Conversation with ${mac}`}>
      <LoadState load={loaded} what="messages" />
      <ol class="chat-log">
        {data && messages.length === 0 && <li class="hint">No messages yet.</li>}
        {messages.map((m) => (
          <li key={m.id} class={m.sender === 'operator' ? 'mine' : 'theirs'}>
            <p>{m.message}</p>
            <small>{formatTime(m.createdAt)}</small>
          </li>
        ))}
        <li ref={end} aria-hidden="true" />
      </ol>
      <form onSubmit={(e) => e.preventDefault()}>
        <Field label="Reply" maxLength={500} value={text} onInput={(e) => setText(e.target.value)} />
        <ActionButton kind="primary" onClick={send}>Send</ActionButton>
      </form>
    </Section>
  );
}

export default function Chat() {
  const clients = useLoad('/api/admin/clients?limit=100', []);
  const unread = useLoad('/api/admin/chat/unread', []);
  const [unreadByMac, setUnreadByMac] = useState({});
  const [open, setOpen] = useState('');
  const [manual, setManual] = useState('');
  const [live, setLive] = useState(0);
  const openRef = useRef('');
  openRef.current = open;

  useEffect(() => adminSocket((msg) => {
    if (msg?.event !== 'chat:message' || msg.data?.sender !== 'client') return;
    const mac = msg.data.clientMac;
    if (mac === openRef.current) setLive((n) => n + 1);
    else setUnreadByMac((u) => ({ ...u, [mac]: (u[mac] || 0) + 1 }));
    unread.reload();
  }), []);

  const list = conversationList(clients.data?.clients || [], unreadByMac);
  const choose = (mac) => {
    setOpen(mac);
    // Kept at 0 rather than dropped, so a customer known only from the live
    // feed stays in the list once read.
    setUnreadByMac((u) => ({ ...u, [mac]: 0 }));
  };

  return (
    <Page title="Chat">
      <p>{unread.data ? unreadText(unread.data.unreadCount) : ''}</p>
      <Section title="Conversations">
        <LoadState load={clients} what="customers" />
        <ul class="list">
          {list.map((c) => (
            <li key={c.mac}>
              <button type="button" class={c.mac === open ? 'selected' : ''} onClick={() => choose(c.mac)}>
                {c.mac}{c.label ? ` · ${c.label}` : ''}{c.unread ? ` (${c.unread} new)` : ''}
              </button>
            </li>
          ))}
          {clients.data && list.length === 0 && <li class="hint">No customers yet.</li>}
        </ul>
        <form class="row" onSubmit={(e) => { e.preventDefault(); if (MAC_RE.test(manual.trim())) choose(manual.trim().toUpperCase()); }}>
          <Field label="Open by MAC address" placeholder="AA:BB:CC:DD:EE:FF" value={manual} onInput={(e) => setManual(e.target.value)} />
          <button type="submit" class="btn">Open</button>
        </form>
      </Section>
      {open && <Conversation key={open} mac={open} live={live} onRead={() => unread.reload()} />}
    </Page>
  );
}
