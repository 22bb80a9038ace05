// The operator page: sends commands, shows the queue, the robot's reports and its
// connection state, kept current by the server's event stream.
import { drawRssiChart } from './rssi_chart.js';

const COMMAND_NAMES = ['stop', 'forward', 'right', 'left', 'back'];
const KEY_CODES = { ArrowUp: 1, ArrowRight: 2, ArrowLeft: 3, ArrowDown: 4, ' ': 0 };
const HISTORY_LIMIT = 240, REPORT_LIMIT = 50;

const $ = (id) => document.getElementById(id);
let model = null;          // the last /api/state, kept current by events
let clockOffset = 0;       // server time minus local time
let pendingEvents = [];    // events that arrived while the state was loading
let token = sessionStorage.getItem('rover-token') || '';

function showMessage(text) {
  const box = $('message');
  box.textContent = text;
  box.hidden = !text;
}

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || `${method} ${path}: ${res.status}`);
  return data;
}

async function act(fn) {
  try {
    await fn();
    showMessage('');
  } catch (e) {
    showMessage(e.message);
    if (/token/.test(e.message)) $('token-box').hidden = false;
  }
}

// Commands go out one after the other, so two quick presses queue in the order pressed.
let commandsSent = Promise.resolve();
const sendCommand = (code) => {
  commandsSent = commandsSent.then(() => act(() => api('POST', '/api/commands', { code })));
  return commandsSent;
};

const time = (ms) => (ms ? new Date(ms).toLocaleTimeString() : '');

function renderQueue() {
  const list = $('queue');
  list.replaceChildren(...model.queue.map((c) => {
    const item = document.createElement('li');
    item.textContent = `${c.code} ${COMMAND_NAMES[c.code] ?? ''} (queued ${time(c.queued_at)})`;
    item.dataset.code = c.code;
    return item;
  }));
  $('queue-count').textContent = String(model.queue.length);
}

function renderConnection() {
  const robot = model.robot;
  const now = Date.now() + clockOffset;
  const connected = robot.last_heard_at !== null && now - robot.last_heard_at <= robot.connected_window_ms;
  const badge = $('robot-connection');
  badge.dataset.connected = String(connected);
  badge.textContent = connected ? 'connected' : 'not connected';
  $('last-heard').textContent = robot.last_heard_at === null ? 'never'
    : `${time(robot.last_heard_at)} (${Math.max(0, Math.round((now - robot.last_heard_at) / 1000))} s ago)`;
  $('last-heard-peer').textContent = robot.peer ? `from ${robot.peer}` : '';
}

function renderReports() {
  const s = model.last_status;
  $('last-status').textContent = s ? String(s.value) : '–';
  $('last-status-name').textContent = s ? COMMAND_NAMES[s.value] ?? '' : '';
  $('last-status-at').textContent = s ? time(s.at) : '';
  const r = model.last_rssi;
  $('rssi-latest').textContent = r ? String(r.value) : '–';
  $('rssi-latest-at').textContent = r ? time(r.at) : '';
  $('telemetry-value').textContent = String(model.telemetry.value);
  $('reports').replaceChildren(...model.recent_reports.slice().reverse().map((report) => {
    const row = document.createElement('tr');
    row.dataset.kind = report.kind;
    const value = report.kind === 'status' ? `${report.value} ${COMMAND_NAMES[report.value] ?? ''}`
      : report.kind === 'rssi' ? `${report.value} dBm`
      : `${report.value} (node ${report.nid}, ${report.ip}, ${report.app})`;
    for (const text of [time(report.at), report.kind, value, report.peer]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    return row;
  }));
  drawRssiChart($('rssi-chart'), model.rssi_history, model.rssi_threshold);
}

function render() {
  renderQueue();
  renderConnection();
  renderReports();
}

function apply(type, data) {
  if (type === 'queue') {
    model.queue = data.queue;
    renderQueue();
  } else if (type === 'heard') {
    model.robot = data;
    clockOffset = data.server_time - Date.now();
    renderConnection();
  } else if (type === 'telemetry') {
    model.telemetry = data;
    renderReports();
  } else if (type === 'report') {
    model.recent_reports.push(data);
    if (model.recent_reports.length > REPORT_LIMIT) model.recent_reports.shift();
    if (data.kind === 'status') model.last_status = data;
    if (data.kind === 'rssi') {
      model.last_rssi = data;
      model.rssi_history.push({ value: data.value, at: data.at });
      if (model.rssi_history.length > HISTORY_LIMIT) model.rssi_history.shift();
    }
    if (data.kind !== 'telemetry') {
      model.robot.last_heard_at = data.at;
      model.robot.peer = data.peer;
      renderConnection();
    }
    renderReports();
  }
}

async function loadState() {
  model = null;
  pendingEvents = [];
  const state = await api('GET', '/api/state');
  clockOffset = state.robot.server_time - Date.now();
  $('token-box').hidden = !(state.token_required && !token);
  model = state;
  render();
  for (const e of pendingEvents) if (e.seq > model.seq) apply(e.type, e.data);
  pendingEvents = [];
}

function listen() {
  const stream = new EventSource('/api/events');
  const live = $('stream-state');
  stream.addEventListener('hello', () => {
    live.dataset.live = 'true';
    live.textContent = 'live';
    act(loadState);
  });
  stream.addEventListener('resync', () => act(loadState));
  for (const type of ['queue', 'heard', 'telemetry', 'report']) {
    stream.addEventListener(type, (e) => {
      const event = { seq: Number(e.lastEventId), type, data: JSON.parse(e.data) };
      if (!model) pendingEvents.push(event);
      else if (event.seq > model.seq) apply(type, event.data);
    });
  }
  stream.onerror = () => {
    live.dataset.live = 'false';
    live.textContent = 'reconnecting…';
    // The browser retries by itself only while the stream is not closed; after a refusal
    // (too many listeners, a restarted server) open a new one a little later.
    if (stream.readyState === EventSource.CLOSED) setTimeout(listen, 3000);
  };
}

function flash(code) {
  const button = document.querySelector(`.cmd[data-code="${code}"]`);
  button?.classList.add('pressed');
  setTimeout(() => button?.classList.remove('pressed'), 150);
}

document.addEventListener('DOMContentLoaded', () => {
  for (const button of document.querySelectorAll('.cmd')) {
    button.addEventListener('click', () => sendCommand(Number(button.dataset.code)));
  }
  $('queue-clear').addEventListener('click', () => act(() => api('DELETE', '/api/commands')));
  $('telemetry-set').addEventListener('click', () => act(async () => {
    const text = $('telemetry-input').value.trim();
    if (!/^-?\d+$/.test(text)) throw new Error('the telemetry value must be a whole number');
    await api('PUT', '/api/telemetry', { value: Number(text) });
  }));
  $('token-save').addEventListener('click', () => {
    token = $('token-input').value;
    sessionStorage.setItem('rover-token', token);
    $('token-box').hidden = true;
    showMessage('');
  });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || !(e.key in KEY_CODES)) return;
    e.preventDefault();  // no scrolling, and no second command from a focused button
    if (e.repeat) return;
    flash(KEY_CODES[e.key]);
    sendCommand(KEY_CODES[e.key]);
  });
  document.addEventListener('keyup', (e) => {
    // A focused button would take the space as a click of its own.
    if (e.key === ' ' && e.target instanceof HTMLButtonElement) e.preventDefault();
  });
  setInterval(() => model && renderConnection(), 1000);
  listen();
});
