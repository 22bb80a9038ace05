// The operator page: sends commands and the emergency stop, shows the queue, what the robot
// received, its reports, its coverage searches, its connection and the server's storage,
// kept current by the server's event stream. With a fleet it lists the robots and drives
// the one selected.
import { drawRssiChart } from './rssi_chart.js';
import { clockTime } from './time_format.js';
import { cadenceText, connectionState, expectedFetch, seconds } from './robot_timing.js';
import { FleetList } from './fleet_list.js';

// The keys and buttons name commands by the operator's word; their codes come from
// rover-web (GET /api/command-codes), which has them from the robot's wire format.
const KEY_COMMANDS = { ArrowUp: 'forward', ArrowRight: 'right', ArrowLeft: 'left', ArrowDown: 'back', ' ': 'stop' };
let commandNames = [];     // the operator's word by code, once loaded
let commandCodes = {};     // the code by the operator's word, once loaded
const commandName = (code) => commandNames[code];
const HISTORY_LIMIT = 240, REPORT_LIMIT = 50, DELIVERED_LIMIT = 50, SEARCH_LIMIT = 20;

const $ = (id) => document.getElementById(id);
let model = null;          // the last /api/state, kept current by events
let clockOffset = 0;       // server time minus local time
let pendingEvents = [];    // events that arrived while the state was loading
// A fleet's robot: ?robot=KEY (or the older #robot=KEY).
let selected = new URLSearchParams(location.search).get('robot') ?? new URLSearchParams(location.hash.slice(1)).get('robot');
let fleetList = null;      // the fleet's robot list, once the server said it drives a fleet
let stream = null;         // the events of the robot open (every event without a fleet)
let summaryStream = null;  // the fleet's counts by state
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
const sendCommand = (name) => {
  commandsSent = commandsSent.then(() => act(`Queuing ${name}`, () => {
    if (!(name in commandCodes)) throw new ApiError('The page has not yet loaded the command codes from the server.');
    return api('POST', '/api/commands', { code: commandCodes[name], ...robotParam() });
  }));
  return commandsSent;
};
const emergencyStop = () => {
  commandsSent = commandsSent.then(() => act('The emergency stop', async () => {
    const stop = await api('POST', '/api/stop', robotParam());
    flashNote(`Emergency stop queued first${stop.cleared ? `; ${stop.cleared} pending command${stop.cleared > 1 ? 's' : ''} dropped` : ''}.`);
  }));
  return commandsSent;
};

const time = clockTime;
const now = () => Date.now() + clockOffset;
const stateNow = (r) => connectionState(r, now(), model.connected_window_ms);
const connectedNow = (r) => ['connected', 'late'].includes(stateNow(r));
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
    const what = document.createElement('span');
    what.textContent = `${c.emergency ? 'EMERGENCY ' : ''}${commandName(c.code) ?? c.code} (queued ${time(c.queued_at)})`;
    const when = document.createElement('span');
    when.className = 'expected';
    item.append(what, ' ', when);
    item.dataset.id = c.id;
    item.dataset.code = c.code;
    item.dataset.emergency = String(Boolean(c.emergency));
    item.dataset.expectedAt = c.expected_at ? String(c.expected_at) : '';
    return item;
  }));
  $('queue-count').textContent = String(model.queue.length);
  renderQueueTiming();
}

// The countdown of each queued command to its expected fetch, and the alarm once one is
// overdue (audible too when the operator allowed it).
let alarmSoundAt = 0;
function renderQueueTiming() {
  const t = now();
  const overdue = [];
  for (const item of $('queue').children) {
    const c = model.queue.find((x) => String(x.id) === item.dataset.id);
    if (!c) continue;
    const e = expectedFetch(c, t);
    item.querySelector('.expected').textContent = `— ${e.text}`;
    item.dataset.overdue = String(e.overdue);
    if (e.overdue) overdue.push(c);
  }
  const alarm = $('fetch-overdue');
  alarm.hidden = overdue.length === 0;
  if (overdue.length) {
    const c = overdue[0];
    const what = c.emergency ? 'The emergency stop' : `The ${commandName(c.code) ?? c.code} command`;
    alarm.textContent = `${what} is overdue: the robot was expected to fetch it at ${time(c.expected_at)}, ` +
      `${seconds(t - c.expected_at)} ago, and has not. Until it fetches, the robot goes on with what it was doing.` +
      `${overdue.length > 1 ? ` ${overdue.length} queued commands are overdue.` : ''}`;
    if ($('alarm-sound').checked && Date.now() - alarmSoundAt > 4000) {
      alarmSoundAt = Date.now();
      beep();
    }
  }
}

let audio = null;
function beep() {
  try {
    audio ??= new AudioContext();
    const tone = audio.createOscillator();
    const gain = audio.createGain();
    tone.frequency.value = 880;
    gain.gain.value = 0.2;
    tone.connect(gain).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + 0.4);
  } catch { /* no sound on this browser: the alarm stays visible */ }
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
  const state = stateNow(robot);
  const connected = state === 'connected' || state === 'late';
  badge.dataset.connected = String(connected);
  badge.dataset.state = state;
  badge.textContent = { connected: 'connected', late: 'late', offline: 'offline', searching: 'searching, silent',
    never: 'not connected' }[state];
  $('robot-cadence').textContent = cadenceText(robot, now());
  const name = robot?.name ? `${robot.name} (${model.robot_key})` : `robot ${model.robot_key}`;
  $('robot-name').textContent = model.fleet ? (model.robot_key ? name : 'no robot yet') : '';
  $('last-heard').textContent = !robot || robot.last_heard_at === null ? 'never'
    : `${time(robot.last_heard_at)} (${seconds(now() - robot.last_heard_at)} ago)`;
  $('last-heard-peer').textContent = robot?.peer ? `from ${robot.peer}` : '';

  const offline = $('offline-warning');
  offline.hidden = state === 'connected' || state === 'searching' || !robot;
  offline.dataset.state = state;
  if (state === 'late') {
    const c = robot.cadence;
    offline.textContent = `The robot is late: it was expected to fetch at ${time(c.next_fetch_at)} and was last heard ` +
      `at ${time(robot.last_heard_at)}, ${seconds(now() - robot.last_heard_at)} ago. It counts as offline from ` +
      `${time(c.offline_at)}.`;
  } else if (!offline.hidden) {
    const waiting = model.queue.length;
    const since = robot.last_heard_at === null ? 'has never been heard from'
      : `was last heard at ${time(robot.last_heard_at)}, ${seconds(now() - robot.last_heard_at)} ago`;
    offline.textContent = `The robot is offline: it ${since}. Commands you send wait in the queue ` +
      `until it fetches again${waiting ? ` (${waiting} waiting now)` : ''}; clear the queue if they should not run then.`;
    if (robot?.cadence?.offline_at) {
      offline.textContent += ` It was expected to fetch at ${time(robot.cadence.next_fetch_at)} and counts as offline ` +
        `since ${time(robot.cadence.offline_at)}.`;
    }
    if (robot.search) offline.textContent += ' It was last seen starting a coverage search, during which it fetches nothing.';
  }

  const shared = $('shared-address');
  const several = robot?.addresses;
  shared.hidden = !robot?.shared_since && !several;
  if (several) {
    shared.textContent = `Two robots (or more) drive this one: since ${time(several.since)} its requests keep going ` +
      `back and forth between ${several.peers[0]} and ${several.peers[1]} (last at ${time(several.last_at)}). ` +
      'Whichever fetches first takes each command. Run rover-web --fleet, where each address is a robot of its own, ' +
      'or give each robot a server of its own (rover-sim --web-server).';
  } else if (robot?.shared_since) {
    shared.textContent = `Two robots (or more) seem to use ${robot.peer ? `the address ${robot.peer}` : 'one address'}: ` +
      `since ${time(robot.shared_since)} its requests keep coming out of one robot's order (a fetch before the last ` +
      'cycle\'s reading, two readings without a search). Whichever fetches first takes each command. Give each robot a ' +
      'server of its own (rover-sim --web-server), or run rover-web --fleet with each on its own address ' +
      '(rover-sim --module-address).';
  }

  const search = $('search-state');
  search.hidden = !robot?.search;
  search.dataset.since = robot?.search ? String(robot.search.started_at) : '';
  if (robot?.search) {
    search.textContent = `Coverage search under way since ${time(robot.search.started_at)} ` +
      `(${seconds(now() - robot.search.started_at)}), after a reading of ${robot.search.start_value} dBm: the robot ` +
      `steps forward or back on its own until it reads above ${model.rssi_threshold} dBm, and fetches no command meanwhile.`;
  }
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
  $('last-status-name').textContent = s ? commandName(s.value) ?? '' : '';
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
    const value = report.kind === 'status' ? `${report.value} ${commandName(report.value) ?? ''}`
      : report.kind === 'rssi' ? rssiText(report)
      : `${report.value} (node ${report.nid}, ${report.ip}, ${report.app})`;
    const cells = [time(report.at), report.kind, value, report.peer].map((text) => {
      const cell = document.createElement('td');
      cell.textContent = text;
      return cell;
    });
    const note = reportNote(report);
    if (note) {
      const small = document.createElement('small');
      small.className = 'report-note';
      small.textContent = note;
      cells[2].append(small);
    }
    row.append(...cells);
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
  $('history').replaceChildren(...entries.map((e, i) => {
    const item = document.createElement('li');
    const number = document.createElement('span');
    number.className = 'entry-no';
    number.textContent = `${entries.length - i}.`;
    const text = document.createElement('span');
    text.className = 'entry-text';
    item.append(number, text);
    if (e.kind === 'command') {
      const c = e.c;
      item.dataset.id = c.id;
      item.dataset.code = c.code;
      item.dataset.confirmed = String(c.confirmed_at !== null);
      item.dataset.unconfirmed = String(Boolean(c.unconfirmed_at));
      item.dataset.emergency = String(c.emergency);
      const waited = seconds(c.delivered_at - c.queued_at);
      const done = c.confirmed_at !== null ? `carried out, reported at ${time(c.confirmed_at)}`
        : c.unconfirmed_at ? `sent, not confirmed: the robot's next report (${time(c.unconfirmed_at)}) was not ` +
          'its motor report for it, so the answer may not have reached it (a dropped connection)'
        : 'no motor report for it yet';
      text.textContent = `${time(c.delivered_at)}: ${c.emergency ? 'EMERGENCY ' : ''}${commandName(c.code) ?? c.code} ` +
        `received (queued ${waited} before); ${done}`;
    } else {
      const r = e.r;
      item.dataset.search = 'true';
      text.textContent = `${time(r.after_search.started_at)}: coverage search on its own from ` +
        `${r.after_search.start_value} dBm to ${rssiText(r)}, ${seconds(r.after_search.duration_ms)}`;
    }
    return item;
  }));
}

// The export's address: the robot open and the range chosen (local times, as entered).
function updateExportLink() {
  const q = new URLSearchParams();
  if (model?.fleet && model.robot_key) q.set('robot', model.robot_key);
  const from = $('export-from').value, to = $('export-to').value;
  if (from) q.set('from', String(new Date(from).getTime()));
  if (to) q.set('to', String(new Date(to).getTime()));
  $('export-csv').href = `api/history.csv${q.size ? `?${q}` : ''}`;
}

function render() {
  updateExportLink();
  renderQueue();
  renderStorage();
  renderConnection();
  renderReports();
  renderHistory();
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
    if (model.fleet && !model.robot_key) selectRobot(data.key);
    else if (mine(data.key) && model.robot) {
      model.robot.name = data.name;
      renderConnection();
    }
  } else if (type === 'heard') {
    if (mine(data.key)) {
      model.robot = data;
      clockOffset = data.server_time - Date.now();
    }
    renderConnection();
  } else if (type === 'queue') {
    if (!mine(data.robot)) return;
    model.queue = data.queue;
    if (data.delivered) upsert(model.delivered, data.delivered, DELIVERED_LIMIT);
    renderQueue();
    renderConnection();
    renderHistory();
  } else if (type === 'unconfirmed') {
    if (!mine(data.robot)) return;
    const c = model.delivered.find((x) => x.id === data.id);
    if (c) c.unconfirmed_at = data.unconfirmed_at;
    renderHistory();
  } else if (type === 'confirmed') {
    if (!mine(data.robot)) return;
    const c = model.delivered.find((x) => x.id === data.id);
    if (c) c.confirmed_at = data.confirmed_at;
    renderHistory();
  } else if (type === 'search') {
    if (!mine(data.robot)) return;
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
  if (state.fleet) selected = state.robot_key;
  model = state;
  render();
  if (state.fleet) startFleet();
  $('robot-name-input').value = state.robot?.name ?? '';
  for (const e of pendingEvents) if (e.seq > model.seq) apply(e.type, e.data);
  pendingEvents = [];
}

// A robot chosen in the list: marked at once, its details and events follow.
function selectRobot(key) {
  selected = key;
  fleetList?.select(key);
  const url = new URL(location.href);
  url.searchParams.set('robot', key);
  url.hash = '';
  history.replaceState(null, '', url);
  $('robot-name').textContent = `robot ${key}`;
  openStream(key);
}

// The event stream of the robot open (a fleet's one robot, or the single robot's all).
// An EventSource sends no header: the token goes in the query.
function streamPath(base, robotKey) {
  const params = new URLSearchParams();
  if (robotKey) params.set('robot', robotKey);
  if (token) params.set('token', token);
  const query = params.toString();
  return query ? `${base}?${query}` : base;
}

function openStream(robotKey) {
  stream?.close();
  const live = $('stream-state');
  const mine = new EventSource(streamPath('/api/events', robotKey));
  stream = mine;
  mine.addEventListener('hello', () => {
    live.dataset.live = 'true';
    live.textContent = 'live';
    act('Loading the page', loadState);
  });
  mine.addEventListener('resync', () => act('Loading the page', loadState));
  for (const type of ['queue', 'heard', 'telemetry', 'report', 'search', 'confirmed', 'unconfirmed', 'storage', 'robot']) {
    mine.addEventListener(type, (e) => {
      const event = { seq: Number(e.lastEventId), type, data: JSON.parse(e.data) };
      if (!model) pendingEvents.push(event);
      else if (event.seq > model.seq) apply(type, event.data);
    });
  }
  mine.onerror = () => {
    if (stream !== mine) return;
    live.dataset.live = 'false';
    live.textContent = 'server not answering, retrying…';
    // The browser retries by itself only while the stream is not closed; after a refusal
    // (too many listeners, a restarted server) open a new one a little later.
    if (mine.readyState === EventSource.CLOSED) setTimeout(() => stream === mine && openStream(robotKey), 3000);
  };
}

// The fleet's list and its summary, set up once the server said it drives a fleet.
function startFleet() {
  if (fleetList) return;
  $('fleet').hidden = false;
  fleetList = new FleetList({
    viewport: $('robots-viewport'), spacer: $('robots-spacer'), list: $('robots'),
    api: (path) => api('GET', path), onSelect: () => {}, onError: (e) => showMessage(`Loading the robot list failed. ${e.message}`),
  });
  fleetList.list.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-key]');
    if (button && button.dataset.key !== model?.robot_key) selectRobot(button.dataset.key);
  });
  fleetList.selected = selected;
  fleetList.refresh();
  const filter = $('robot-filter');
  let typing = 0;
  filter.addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => fleetList.setQuery({ filter: filter.value.trim() }), 200);
  });
  $('robot-sort').addEventListener('change', (e) => {
    const [sort, order] = e.target.value.split(':');
    fleetList.setQuery({ sort, order });
  });
  $('robot-state-filter').addEventListener('change', (e) => fleetList.setQuery({ state: e.target.value }));
  let version = null;
  summaryStream = new EventSource(streamPath('/api/fleet/events'));
  summaryStream.addEventListener('summary', (e) => {
    const summary = JSON.parse(e.data);
    $('robot-count').textContent = `(${summary.count})`;
    for (const badge of $('fleet-summary').querySelectorAll('[data-state]')) {
      badge.querySelector('b').textContent = String(summary.counts[badge.dataset.state] ?? 0);
    }
    if (summary.version !== version) {
      version = summary.version;
      fleetList.refresh();
    }
  });
}

function askStopAll() {
  const count = $('robot-count').textContent.replace(/[()]/g, '') || 'all';
  $('stop-all-text').textContent = `Queue an emergency stop for every robot of the fleet (${count})? Each robot's ` +
    'pending commands are dropped and the stop is the next thing it fetches, in one transaction for all. ' +
    'Each robot takes it only at its next fetch, between its cycles; a robot in a coverage search only after the search.';
  $('stop-all-dialog').showModal();
}

const stopAll = () => act('Stopping all robots', async () => {
  const r = await api('POST', '/api/stop-all', {});
  const when = r.first_expected_at ? `; expected to be fetched from ${time(r.first_expected_at)} to ${time(r.last_expected_at)}` : '';
  const unforeseen = r.unforeseen ? `; ${r.unforeseen} robot${r.unforeseen === 1 ? '' : 's'} searching or not fetching yet, ` +
    'so when is not known' : '';
  flashNote(`Emergency stop queued for ${r.robots} robot${r.robots === 1 ? '' : 's'} in one transaction` +
    `${r.cleared ? ` (${r.cleared} pending command${r.cleared === 1 ? '' : 's'} dropped)` : ''}${when}${unforeseen}.`);
});

function flash(name) {
  const button = document.querySelector(`.cmd[data-command="${name}"]`);
  button?.classList.add('pressed');
  setTimeout(() => button?.classList.remove('pressed'), 150);
}

document.addEventListener('DOMContentLoaded', () => {
  for (const button of document.querySelectorAll('.cmd')) {
    button.addEventListener('click', () => sendCommand(button.dataset.command));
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
    if (!(e.key in KEY_COMMANDS)) return;
    e.preventDefault();  // no scrolling, and no second command from a focused button
    if (e.repeat) return;
    flash(KEY_COMMANDS[e.key]);
    sendCommand(KEY_COMMANDS[e.key]);
  });
  document.addEventListener('keyup', (e) => {
    // A focused button would take the space as a click of its own.
    if (e.key === ' ' && e.target instanceof HTMLButtonElement) e.preventDefault();
  });
  new ResizeObserver(() => model && renderChart()).observe($('rssi-chart').parentElement);
  setInterval(() => {
    if (!model) return;
    renderConnection();
    renderQueueTiming();
  }, 1000);
  for (const id of ['export-from', 'export-to']) $(id).addEventListener('change', updateExportLink);
  $('stop-all').addEventListener('click', askStopAll);
  $('stop-all-cancel').addEventListener('click', () => $('stop-all-dialog').close());
  $('stop-all-confirm').addEventListener('click', () => {
    $('stop-all-dialog').close();
    stopAll();
  });
  $('robot-name-save').addEventListener('click', () => act('Naming the robot', async () => {
    await api('PUT', '/api/robots/name', { name: $('robot-name-input').value.trim(), ...robotParam() });
    fleetList?.refresh();
  }));
  start();
});

async function loadCommandCodes() {
  const { commands } = await api('GET', '/api/command-codes');
  for (const { code, name } of commands) {
    commandNames[code] = name;
    commandCodes[name] = code;
  }
}

// One look at the state says whether this is a fleet and which robot's events to follow.
async function start() {
  try {
    if (!commandNames.length) await loadCommandCodes();
    await loadState();
    openStream(model.fleet ? model.robot_key : null);
  } catch (e) {
    showMessage(`Loading the page failed. ${e instanceof ApiError ? e.message : 'Something went wrong on this page; reload it.'}`);
    $('stream-state').textContent = 'server not answering, retrying…';
    setTimeout(start, 3000);
  }
}
