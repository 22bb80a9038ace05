// The operator page: sends commands and the emergency stop, shows the queue, what the robot
// received, its reports, its coverage searches, its connection and the server's storage,
// kept current by the server's event stream. With a fleet it lists the robots and drives
// the one selected.
import { drawRssiChart } from './rssi_chart.js';

const COMMAND_NAMES = ['stop', 'forward', 'right', 'left', 'back'];
const KEY_CODES = { ArrowUp: 1, ArrowRight: 2, ArrowLeft: 3, ArrowDown: 4, ' ': 0 };
const HISTORY_LIMIT = 240, REPORT_LIMIT = 50, DELIVERED_LIMIT = 50, SEARCH_LIMIT = 20;

const $ = (id) => document.getElementById(id);
let model = null;          // the last /api/state, kept current by events
let clockOffset = 0;       // server time minus local time
let pendingEvents = [];    // events that arrived while the state was loading
let selected = new URLSearchParams(location.hash.slice(1)).get('robot');  // a fleet's robot
let robots = [];           // the fleet's robots: {key, last_heard_at, connected, pending, searching}
let token = sessionStorage.getItem('rover-token') || '';

function showMessage(text) {
  const box = $('message');
  box.textContent = text;
  box.hidden = !text;
}

// A failure in the operator's words: what did not happen and why.
class ApiError extends Error {}

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  let res;
  try {
    res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new ApiError('The server does not answer: is rover-web running, and is this computer on its network?');
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok) {
    const why = data.error || `the server answered ${res.status} ${res.statusText}`.trim();
    throw new ApiError(`${why.charAt(0).toUpperCase()}${why.slice(1)}.`.replace(/\.\.$/, '.'));
  }
  return data;
}

async function act(what, fn) {
  try {
    await fn();
    showMessage('');
  } catch (e) {
    showMessage(`${what} failed. ${e instanceof ApiError ? e.message : 'Something went wrong on this page; reload it.'}`);
    if (/token/.test(e.message)) $('token-box').hidden = false;
  }
}

const robotParam = () => (model?.fleet && model.robot_key ? { robot: model.robot_key } : {});
const robotQuery = () => (model?.fleet && model.robot_key ? `?robot=${encodeURIComponent(model.robot_key)}` : '');

// Commands go out one after the other, so two quick presses queue in the order pressed.
let commandsSent = Promise.resolve();
const sendCommand = (code) => {
  commandsSent = commandsSent.then(() => act(`Queuing ${COMMAND_NAMES[code]}`,
    () => api('POST', '/api/commands', { code, ...robotParam() })));
  return commandsSent;
};
const emergencyStop = () => {
  commandsSent = commandsSent.then(() => act('The emergency stop', async () => {
    const stop = await api('POST', '/api/stop', robotParam());
    flashNote(`Emergency stop queued first${stop.cleared ? `; ${stop.cleared} pending command${stop.cleared > 1 ? 's' : ''} dropped` : ''}.`);
  }));
  return commandsSent;
};

const time = (ms) => (ms ? new Date(ms).toLocaleTimeString() : '');
const seconds = (ms) => `${Math.max(0, Math.round(ms / 1000))} s`;
const now = () => Date.now() + clockOffset;
const connectedNow = (r) => r && r.last_heard_at !== null && now() - r.last_heard_at <= model.connected_window_ms;
const upsert = (list, item, limit) => {
  const at = list.findIndex((x) => x.id === item.id);
  if (at >= 0) list[at] = item;
  else list.push(item);
  while (list.length > limit) list.shift();
};

// A short confirmation that goes by itself.
let noteTimer = null;
function flashNote(text) {
  const note = $('note');
  note.textContent = text;
  note.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => { note.hidden = true; }, 5000);
}

function renderQueue() {
  const list = $('queue');
  list.replaceChildren(...model.queue.map((c) => {
    const item = document.createElement('li');
    item.textContent = `${c.emergency ? 'EMERGENCY ' : ''}${COMMAND_NAMES[c.code] ?? c.code} (queued ${time(c.queued_at)})`;
    item.dataset.code = c.code;
    item.dataset.emergency = String(Boolean(c.emergency));
    return item;
  }));
  $('queue-count').textContent = String(model.queue.length);
}

function renderStorage() {
  const s = model.storage;
  const box = $('storage-alarm');
  box.hidden = s.ok;
  if (!s.ok) {
    box.textContent = `Storage failure since ${time(s.failing_since)}: the server's database refuses writes ` +
      `(${s.error}). The robot's reports are refused (it is told so) and commands cannot be queued; ` +
      `${s.failed_writes} write${s.failed_writes === 1 ? '' : 's'} refused so far. Everything shown here is stored.`;
  }
}

function renderConnection() {
  const robot = model.robot;
  const badge = $('robot-connection');
  const connected = connectedNow(robot);
  badge.dataset.connected = String(connected);
  badge.textContent = connected ? 'connected' : robot?.search ? 'searching, silent' : 'not connected';
  $('robot-name').textContent = model.fleet ? (model.robot_key ? `robot ${model.robot_key}` : 'no robot yet') : '';
  $('last-heard').textContent = !robot || robot.last_heard_at === null ? 'never'
    : `${time(robot.last_heard_at)} (${seconds(now() - robot.last_heard_at)} ago)`;
  $('last-heard-peer').textContent = robot?.peer ? `from ${robot.peer}` : '';

  const offline = $('offline-warning');
  offline.hidden = connected || !robot;
  if (!offline.hidden) {
    const waiting = model.queue.length;
    const since = robot.last_heard_at === null ? 'has never been heard from'
      : `was last heard at ${time(robot.last_heard_at)}, ${seconds(now() - robot.last_heard_at)} ago`;
    offline.textContent = `The robot is offline: it ${since}. Commands you send wait in the queue ` +
      `until it fetches again${waiting ? ` (${waiting} waiting now)` : ''}; clear the queue if they should not run then.`;
    if (robot.search) offline.textContent += ' It was last seen starting a coverage search, during which it fetches nothing.';
  }

  const search = $('search-state');
  search.hidden = !robot?.search;
  search.dataset.since = robot?.search ? String(robot.search.started_at) : '';
  if (robot?.search) {
    search.textContent = `Coverage search under way since ${time(robot.search.started_at)} ` +
      `(${seconds(now() - robot.search.started_at)}), after a reading of ${robot.search.start_value} dBm: the robot ` +
      `steps forward or back on its own until it reads above ${model.rssi_threshold} dBm, and fetches no command meanwhile.`;
  }
  renderRobots();
}

function renderRobots() {
  $('fleet').hidden = !model.fleet;
  if (!model.fleet) return;
  $('robot-count').textContent = `(${robots.length})`;
  $('robots').replaceChildren(...robots.map((r) => {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.key = r.key;
    button.setAttribute('role', 'option');
    button.setAttribute('aria-selected', String(r.key === model.robot_key));
    const state = r.key === model.robot_key ? model.robot : r;
    const connected = connectedNow(state);
    button.dataset.connected = String(connected);
    const pending = r.key === model.robot_key ? model.queue.length : r.pending;
    button.textContent = `${r.key} · ${connected ? 'connected' : 'offline'}${pending ? ` · ${pending} pending` : ''}` +
      `${(r.key === model.robot_key ? model.robot?.search : r.searching) ? ' · searching' : ''}`;
    button.addEventListener('click', () => selectRobot(r.key));
    item.append(button);
    return item;
  }));
}

function rssiText(report) {
  return report.no_reading ? 'no reading' : `${report.value} dBm`;
}

function reportNote(report) {
  const notes = [];
  if (report.kind === 'rssi' && report.no_reading) notes.push('no reading: the module gave none (0 stored)');
  if (report.after_search) {
    notes.push(`after a coverage search of ${seconds(report.after_search.duration_ms)} from ` +
      `${report.after_search.start_value} dBm`);
  }
  if (report.kind === 'rssi' && !report.no_reading && report.value <= model.rssi_threshold) notes.push('poor: a search follows');
  return notes.join('; ');
}

function renderReports() {
  const s = model.last_status;
  $('last-status').textContent = s ? String(s.value) : '–';
  $('last-status-name').textContent = s ? COMMAND_NAMES[s.value] ?? '' : '';
  $('last-status-at').textContent = s ? time(s.at) : '';
  const r = model.last_rssi;
  $('rssi-latest').textContent = r ? (r.no_reading ? 'no reading' : String(r.value)) : '–';
  $('rssi-latest').dataset.noReading = String(Boolean(r?.no_reading));
  $('rssi-latest-unit').hidden = !r || r.no_reading;
  $('rssi-latest-at').textContent = r ? time(r.at) : '';
  $('telemetry-value').textContent = String(model.telemetry.value);
  $('reports').replaceChildren(...model.recent_reports.slice().reverse().map((report) => {
    const row = document.createElement('tr');
    row.dataset.kind = report.kind;
    row.dataset.id = report.id;
    if (report.no_reading) row.dataset.noReading = 'true';
    if (report.after_search) row.dataset.afterSearch = 'true';
    const value = report.kind === 'status' ? `${report.value} ${COMMAND_NAMES[report.value] ?? ''}`
      : report.kind === 'rssi' ? rssiText(report)
      : `${report.value} (node ${report.nid}, ${report.ip}, ${report.app})`;
    for (const text of [time(report.at), report.kind, value, reportNote(report), report.peer]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    return row;
  }));
  renderChart();
}

function renderChart() {
  drawRssiChart($('rssi-chart'), model.rssi_history, model.rssi_threshold,
    { search: model.robot?.search ?? null, now: now() });
}

// What the robot received and its own searches, newest first.
function renderHistory() {
  const entries = [
    ...model.delivered.map((c) => ({ at: c.delivered_at, kind: 'command', c })),
    ...model.searches.map((r) => ({ at: r.after_search.started_at, kind: 'search', r })),
  ].sort((a, b) => b.at - a.at);
  $('history').replaceChildren(...entries.map((e) => {
    const item = document.createElement('li');
    if (e.kind === 'command') {
      const c = e.c;
      item.dataset.id = c.id;
      item.dataset.code = c.code;
      item.dataset.confirmed = String(c.confirmed_at !== null);
      item.dataset.emergency = String(c.emergency);
      const waited = seconds(c.delivered_at - c.queued_at);
      const done = c.confirmed_at !== null ? `carried out, reported at ${time(c.confirmed_at)}`
        : 'no motor report for it yet';
      item.textContent = `${time(c.delivered_at)}: ${c.emergency ? 'EMERGENCY ' : ''}${COMMAND_NAMES[c.code]} ` +
        `received (queued ${waited} before); ${done}`;
    } else {
      const r = e.r;
      item.dataset.search = 'true';
      item.textContent = `${time(r.after_search.started_at)}: coverage search on its own from ` +
        `${r.after_search.start_value} dBm to ${rssiText(r)}, ${seconds(r.after_search.duration_ms)}`;
    }
    return item;
  }));
}

function render() {
  renderQueue();
  renderStorage();
  renderConnection();
  renderReports();
  renderHistory();
}

function updateRobotSummary(key, change) {
  let r = robots.find((x) => x.key === key);
  if (!r) {
    r = { key, last_heard_at: null, connected: false, pending: 0, searching: false };
    robots.push(r);
    robots.sort((a, b) => (a.key < b.key ? -1 : 1));
  }
  Object.assign(r, change);
}

function apply(type, data) {
  const mine = (key) => !model.fleet || key === model.robot_key;
  if (type === 'storage') {
    model.storage = data;
    renderStorage();
  } else if (type === 'telemetry') {
    model.telemetry = data;
    renderReports();
  } else if (type === 'robot') {
    updateRobotSummary(data.key, data);
    if (model.fleet && !model.robot_key) act('Loading the robot', () => loadState());
    else renderRobots();
  } else if (type === 'heard') {
    updateRobotSummary(data.key, { last_heard_at: data.last_heard_at, searching: data.search !== null });
    if (mine(data.key)) {
      model.robot = data;
      clockOffset = data.server_time - Date.now();
    }
    renderConnection();
  } else if (type === 'queue') {
    updateRobotSummary(data.robot, { pending: data.queue.length });
    if (!mine(data.robot)) return renderRobots();
    model.queue = data.queue;
    if (data.delivered) upsert(model.delivered, data.delivered, DELIVERED_LIMIT);
    renderQueue();
    renderConnection();
    renderHistory();
  } else if (type === 'confirmed') {
    if (!mine(data.robot)) return;
    const c = model.delivered.find((x) => x.id === data.id);
    if (c) c.confirmed_at = data.confirmed_at;
    renderHistory();
  } else if (type === 'search') {
    updateRobotSummary(data.robot, { searching: data.search !== null });
    if (!mine(data.robot)) return renderRobots();
    if (model.robot) model.robot.search = data.search;
    renderConnection();
    renderChart();
  } else if (type === 'report') {
    if (!mine(data.robot)) return;
    upsert(model.recent_reports, data, REPORT_LIMIT);
    if (data.kind === 'status') model.last_status = data;
    if (data.kind === 'rssi') {
      model.last_rssi = data;
      upsert(model.rssi_history, data, HISTORY_LIMIT);
      if (data.after_search) upsert(model.searches, data, SEARCH_LIMIT);
    }
    if (data.kind !== 'telemetry' && model.robot) {
      model.robot.last_heard_at = data.at;
      model.robot.peer = data.peer;
      updateRobotSummary(data.robot, { last_heard_at: data.at });
      renderConnection();
    }
    renderReports();
    renderHistory();
  }
}

async function loadState() {
  model = null;
  pendingEvents = [];
  const query = selected ? `?robot=${encodeURIComponent(selected)}` : '';
  let state;
  try {
    state = await api('GET', `/api/state${query}`);
  } catch (e) {
    if (!selected) throw e;
    selected = null;  // a robot this server does not drive (any more): show the first one
    state = await api('GET', '/api/state');
  }
  clockOffset = state.server_time - Date.now();
  $('token-box').hidden = !(state.token_required && !token);
  robots = state.robots;
  if (state.fleet) selected = state.robot_key;
  model = state;
  render();
  for (const e of pendingEvents) if (e.seq > model.seq) apply(e.type, e.data);
  pendingEvents = [];
}

function selectRobot(key) {
  selected = key;
  history.replaceState(null, '', `#robot=${encodeURIComponent(key)}`);
  act('Loading the robot', () => loadState());
}

function listen() {
  // An EventSource sends no header: the token goes in the query.
  const stream = new EventSource(token ? `/api/events?token=${encodeURIComponent(token)}` : '/api/events');
  const live = $('stream-state');
  stream.addEventListener('hello', () => {
    live.dataset.live = 'true';
    live.textContent = 'live';
    act('Loading the page', loadState);
  });
  stream.addEventListener('resync', () => act('Loading the page', loadState));
  for (const type of ['queue', 'heard', 'telemetry', 'report', 'search', 'confirmed', 'storage', 'robot']) {
    stream.addEventListener(type, (e) => {
      const event = { seq: Number(e.lastEventId), type, data: JSON.parse(e.data) };
      if (!model) pendingEvents.push(event);
      else if (event.seq > model.seq) apply(type, event.data);
    });
  }
  stream.onerror = () => {
    live.dataset.live = 'false';
    live.textContent = 'server not answering, retrying…';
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
  $('emergency-stop').addEventListener('click', emergencyStop);
  $('queue-clear').addEventListener('click', () => act('Clearing the queue', () => api('DELETE', `/api/commands${robotQuery()}`)));
  $('telemetry-set').addEventListener('click', () => act('Setting the telemetry value', async () => {
    const text = $('telemetry-input').value.trim();
    if (!/^-?\d+$/.test(text)) throw new ApiError('The telemetry value must be a whole number.');
    await api('PUT', '/api/telemetry', { value: Number(text) });
  }));
  $('token-save').addEventListener('click', () => {
    token = $('token-input').value;
    sessionStorage.setItem('rover-token', token);
    $('token-box').hidden = true;
    showMessage('');
  });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      if (!e.repeat) emergencyStop();
      return;
    }
    if (!(e.key in KEY_CODES)) return;
    e.preventDefault();  // no scrolling, and no second command from a focused button
    if (e.repeat) return;
    flash(KEY_CODES[e.key]);
    sendCommand(KEY_CODES[e.key]);
  });
  document.addEventListener('keyup', (e) => {
    // A focused button would take the space as a click of its own.
    if (e.key === ' ' && e.target instanceof HTMLButtonElement) e.preventDefault();
  });
  new ResizeObserver(() => model && renderChart()).observe($('rssi-chart').parentElement);
  setInterval(() => model && renderConnection(), 1000);
  listen();
});
