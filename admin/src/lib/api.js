// The administration application's one way to the server: JSON calls under
// /api/admin with the operator's token, and the shared "/ws/admin" socket.
// The token lives in memory and in sessionStorage only (never in a URL).

const STORAGE_KEY = 'quelvano.admin.token';

let currentToken = null;
try {
  currentToken = sessionStorage.getItem(STORAGE_KEY);
} catch {
  currentToken = null;
}

const tokenListeners = new Set();

// Why the operator is at the sign-in again: 'refused' when the machine
// stopped accepting the token (it expired, or the password was changed).
let signedOutBecause = '';
export function signOutReason() {
  return signedOutBecause;
}

export function token() {
  return currentToken;
}

export function setToken(t) {
  currentToken = t || null;
  if (currentToken) signedOutBecause = '';
  try {
    if (currentToken) sessionStorage.setItem(STORAGE_KEY, currentToken);
    else sessionStorage.removeItem(STORAGE_KEY);
  } catch {
    // Private mode without storage: the token stays in memory only.
  }
  for (const listener of tokenListeners) listener(currentToken);
  if (!currentToken) closeSocket();
  else if (socketListeners.size > 0) openSocket();
}

// The shell listens here to switch between the login and the screens.
export function onTokenChange(listener) {
  tokenListeners.add(listener);
  return () => tokenListeners.delete(listener);
}

const GENERIC = {
  0: 'The machine could not be reached. Check that this phone is on its network.',
  400: 'The machine did not accept that request.',
  401: 'Your sign-in has expired. Please sign in again.',
  403: 'That is not allowed.',
  404: 'That item no longer exists.',
  409: 'That conflicts with the current state. Reload and try again.',
  413: 'That file or request is too large.',
  429: 'Too many attempts. Please wait a few minutes and try again.',
  500: 'The machine failed to do that. Try again, or check the logs.',
  502: 'A service the machine depends on did not answer.',
  503: 'The machine is busy or that service is not running.',
};

function genericMessage(status) {
  if (GENERIC[status]) return GENERIC[status];
  if (status >= 500) return GENERIC[500];
  return GENERIC[400];
}

// Answers the machine passes on from elsewhere (the cloud, the update
// server, the system's tools), said as what happened and what to do.
const KNOWN = [
  [/resolve host|could not resolve|name resolution|getaddrinfo|no such host/i,
    'The machine could not reach the internet: it could not look up the server. Check its internet connection (Network screen), then try again.'],
  [/timed? ?out|timeout/i, 'The other side did not answer in time. Check the machine\'s internet connection, then try again.'],
  [/connection refused|couldn'?t connect|failed to connect|network is unreachable|no route to host/i,
    'The machine could not connect to the server. Check its internet connection, then try again.'],
  [/ssl|certificate|tls/i, 'A secure connection to the server could not be made. Check the machine\'s date and time and its internet connection.'],
  [/already (on the list|exists|listed)|duplicate|unique constraint/i, 'That is already on the list.'],
  [/no space left|disk full/i, 'The machine\'s storage is full. Delete old backups or logs, then try again.'],
];

// Text that reads as a program's, not a person's: addresses, chained
// "a: b: c" errors, codes, markup.
function looksTechnical(t) {
  return /:\/\/|[<>{}]|\b(errno|exception|stack|curl|HTTP\/)\b/i.test(t) || (t.match(/: /g) || []).length >= 2;
}

// A server text is shown as it stands when it reads as a sentence or phrase
// meant for a person; known technical answers become their sentence, and
// other codes, traces and HTML pages the status's own sentence.
export function operatorMessage(status, text) {
  if (typeof text === 'string') {
    const t = text.trim();
    for (const [re, sentence] of KNOWN) if (re.test(t)) return sentence;
    if (t.length >= 3 && t.length <= 300 && /[a-zA-Z]{2}/.test(t) && /\s/.test(t) && !looksTechnical(t)) {
      return t.charAt(0).toUpperCase() + t.slice(1);
    }
  }
  return genericMessage(status);
}

// The sentence for a technical text that arrived in a successful answer
// (a status's error field, say): the same mapping, with a fallback.
export function describeProblem(text, fallback) {
  if (!text) return '';
  const m = operatorMessage(0, text);
  return m === genericMessage(0) ? fallback || 'Something went wrong.' : m;
}

// A 429 that says how long to wait ("retryAfterSecs"): the wait in words.
export function waitMessage(secs) {
  const wait = secs < 90 ? `${Math.ceil(secs)} s` : `${Math.ceil(secs / 60)} min`;
  return `Too many attempts. Please try again in ${wait}.`;
}

// `detail`: the server's own words when the message is not them.
export class ApiError extends Error {
  constructor(status, message, body, detail) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
    this.detail = detail || '';
    this.timedOut = false;
  }
}

// How long an answer may take before the operator is told that the machine
// is not answering (a phone whose Wi-Fi dropped, a machine that hangs: the
// connection stays open and nothing comes). Calls that wait for slow work on
// the machine pass their own `waitMs`.
export const ANSWER_WAIT_MS = 20000;

// What the operator reads when no answer came in time. A read is only
// asked again; a change may still be carried out once the machine answers.
export function notAnsweringMessage(method, waitMs) {
  const secs = Math.round(waitMs / 1000);
  const within = `${secs} second${secs === 1 ? '' : 's'}`;
  if (method === 'GET') {
    return `The machine did not answer within ${within}. Check that this phone is on its Wi-Fi, then try again.`;
  }
  return `The machine did not answer within ${within}. It may still do this once it answers again: check before you try again.`;
}

// `timedOut`: no answer came within the wait (see ANSWER_WAIT_MS); the
// request may still reach the machine.
export async function api(method, path, body, { waitMs = ANSWER_WAIT_MS } = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), waitMs);
  try {
    return await call(method, path, body, abort.signal);
  } catch (err) {
    if (abort.signal.aborted && err instanceof ApiError && err.status === 0) {
      const late = new ApiError(0, notAnsweringMessage(method, waitMs));
      late.timedOut = true;
      throw late;
    }
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

async function call(method, path, body, signal) {
  const headers = {};
  const init = { method, headers, credentials: 'omit', signal };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const t = currentToken;
  if (t) headers.Authorization = 'Bearer ' + t;

  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, genericMessage(0));
  }
  let text = '';
  try {
    text = await res.text();
  } catch {
    // The answer broke off (or the wait ended) part-way.
    if (signal.aborted) throw new ApiError(0, genericMessage(0));
  }
  let parsed = null;
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
  }
  if (!res.ok) {
    const serverText =
      parsed && typeof parsed === 'object'
        ? parsed.error || parsed.message
        : text.length < 200
          ? text
          : '';
    if (res.status === 401 && t && t === currentToken && !isPasswordCheck(path)) {
      signedOutBecause = 'refused';
      setToken(null);
    }
    const message =
      res.status === 429 && parsed && parsed.retryAfterSecs > 0
        ? waitMessage(parsed.retryAfterSecs)
        : operatorMessage(res.status, serverText);
    const raw = typeof serverText === 'string' ? serverText.trim() : '';
    const detail = raw && message.toLowerCase() !== raw.toLowerCase() ? `${res.status}: ${raw}` : '';
    throw new ApiError(res.status, message, parsed, detail);
  }
  if (!text) return null;
  return parsed !== null ? parsed : text;
}

// Routes whose 401 means a wrong password typed by the operator, not a
// refused token: the sign-in and the password change.
function isPasswordCheck(path) {
  return /^\/api\/admin\/(login|forgot-password|reset-password|settings\/password)$/.test(path);
}

// ---- the shared admin socket ----

const socketListeners = new Set();
let socket = null;
let retryTimer = null;
let retryDelay = 1000;
const MAX_RETRY = 30000;

function socketURL() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return proto + '//' + location.host + '/ws/admin';
}

function openSocket() {
  if (socket || !currentToken || socketListeners.size === 0) return;
  clearTimeout(retryTimer);
  retryTimer = null;
  let ws;
  try {
    // The token travels as the second subprotocol, never in the URL.
    ws = new WebSocket(socketURL(), ['access_token', currentToken]);
  } catch {
    scheduleReconnect();
    return;
  }
  socket = ws;
  ws.onopen = () => {
    retryDelay = 1000;
  };
  ws.onmessage = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    for (const listener of socketListeners) {
      try {
        listener(msg);
      } catch (err) {
        console.error(err);
      }
    }
  };
  ws.onclose = () => {
    if (socket === ws) socket = null;
    scheduleReconnect();
  };
  ws.onerror = () => {
    // onclose follows and schedules the reconnection.
  };
}

function scheduleReconnect() {
  if (retryTimer || !currentToken || socketListeners.size === 0) return;
  const delay = retryDelay;
  retryDelay = Math.min(retryDelay * 2, MAX_RETRY);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    openSocket();
  }, delay);
}

function closeSocket() {
  clearTimeout(retryTimer);
  retryTimer = null;
  retryDelay = 1000;
  if (socket) {
    const ws = socket;
    socket = null;
    ws.onclose = null;
    ws.close();
  }
}

export function adminSocket(onEvent) {
  socketListeners.add(onEvent);
  openSocket();
  return () => {
    socketListeners.delete(onEvent);
    if (socketListeners.size === 0) closeSocket();
  };
}
