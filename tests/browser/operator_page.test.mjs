// Browser tests of the operator page, in Debian's chromium, each scenario against a
// rover-web of its own on an ephemeral loopback port, each ending with a screenshot:
//   drive     keys and buttons queue commands, a robot fetches one and reports, the page
//             shows the status and the reading; the chart fills its panel, has time
//             labels and keeps the threshold label off the trace
//   stop      the emergency stop clears the queue and is what the robot gets next
//   stop_timing  the stop's expected fetch, countdown, overdue alarm, "after the search ends";
//             with the simulator, the expected time against the robot's actual fetch
//   history   what the robot received, its confirmation, a coverage search, no reading
//   offline   the warning that commands will wait, and errors in words once the server is gone
//   narrow    the page at 390 px wide with nothing cut off or scrolling sideways
//   storage   a lock held on the database: the storage alarm, and a refused command in words
//   fleet     robots from 127.0.0.2 and 127.0.0.3: the page lists them and drives the one selected
//   shared_address  two robots on one address, and two on two addresses without --fleet
//             (with the simulator: two rover-sims, each on its run's own address): the page says so
//   fleet_scale  (only with --only) 1,000 and 10,000 robots at the firmware's cadence: frames,
//             main-thread share, first list, click to selected, stop all
//   details   two-digit history numbers, one time format, no empty column, the telemetry box
//             labelled, no 404 (favicon); at 1280 and 390 px; the history exported as CSV
// With --robot sim the robots are rover-sim running the firmware (its live page is checked
// too, wide and at 390 px), and the scenarios that need a scripted robot's exact timing
// are left to the scripted run.
//
//   node operator_page.test.mjs --rover-web PATH [--artifacts DIR] [--timeout MS]
//        [--robot scripted|sim] [--rover-sim PATH] [--sim-arg ARG]... [--only NAME]...
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no chromium or no playwright-core).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { CODES, COMMAND_PAGE_PATH, rssiReport, statusReport } from './protocol.mjs';
import { HOST_NAME, moduleExchange, commandCode, runScriptedCycle, setExchangeTimeout, statusOf } from './scripted_robot.mjs';
import { startSimRobot } from './sim_robot.mjs';

const SKIP = 77;
// This file's folder (import.meta.dirname is Node 20.11's; Debian 12 has Node 18).
const HERE = path.dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    'rover-web': { type: 'string' },
    'static': { type: 'string' },
    artifacts: { type: 'string', default: path.resolve('artifacts') },
    timeout: { type: 'string', default: '15000' },
    robot: { type: 'string', default: 'scripted' },
    'rover-sim': { type: 'string' },
    'sim-arg': { type: 'string', multiple: true, default: [] },
    only: { type: 'string', multiple: true, default: [] },
  },
});
// A suite run beside others of the same build (scripts/stress) names a folder of its own.
if (process.env.ROVER_TEST_ARTIFACTS) opts.artifacts = path.join(process.env.ROVER_TEST_ARTIFACTS, path.basename(opts.artifacts));
const timeout = Number(opts.timeout);
setExchangeTimeout(timeout);
const log = (text) => console.log(`browser-test: ${text}`);
const failures = [];

class Check extends Error {}
function expect(condition, text) {
  if (!condition) throw new Check(text);
}

function findChromium() {
  if (process.env.CHROMIUM && fs.existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* not on PATH */ }
  }
  return null;
}

function stopProcess(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 5000).unref();
  });
}

// Starts rover-web with `args` on a fresh database and resolves once it says where it listens.
function startRoverWeb(dir, args = []) {
  const db = path.join(dir, 'browser-test.db');
  const all = ['--listen', '127.0.0.1:0', '--db', db, ...args];
  if (opts.static) all.push('--static', opts.static);
  const child = spawn(opts['rover-web'], all, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve, reject) => {
    // A bound for a server that never starts: a sanitized one on a loaded machine may take seconds.
    const timer = setTimeout(() => reject(new Error(`rover-web did not start within ${timeout} ms: ${output}`)), timeout);
    const onData = (d) => {
      output += d;
      const match = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ child, db, port: Number(match[1]), url: `http://127.0.0.1:${match[1]}/`, output: () => output });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`rover-web exited with ${code}: ${output}`));
    });
  });
}

const scriptedServerArgs = ['--server-name', HOST_NAME];

// The operator's API from the test itself (not through the page).
async function apiCall(port, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// Waits for `selector` to hold text matching `pattern`.
async function waitText(page, selector, pattern) {
  await page.waitForFunction(([s, source, flags]) => {
    const node = document.querySelector(s);
    return node && !node.hidden && new RegExp(source, flags).test(node.textContent);
  }, [selector, pattern.source, pattern.flags], { timeout });
}

async function openPage(context, url, viewport = { width: 1100, height: 900 }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url, { timeout });
  await page.waitForSelector('#stream-state[data-live="true"]', { timeout });
  return { page, errors };
}

// Nothing on the page reaches past the viewport's right edge, and nothing scrolls sideways.
async function expectFits(page, width, what) {
  // The chart redraws for a new width from a ResizeObserver, which runs in the next frame's
  // rendering step: a check right after a resize would measure the old chart.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const overflow = await page.evaluate((w) => {
    const wide = [];
    for (const node of document.querySelectorAll('body *')) {
      const r = node.getBoundingClientRect();
      if (r.width === 0 || node.closest('.scroll') || node.closest('[hidden]')) continue;
      if (r.right > w + 0.5 || r.left < -0.5) wide.push(`${node.tagName.toLowerCase()}#${node.id}.${node.className}`);
    }
    return { scroll: document.documentElement.scrollWidth, wide: wide.slice(0, 5) };
  }, width);
  expect(overflow.scroll <= width, `${what} scrolls sideways at ${width} px (${overflow.scroll} px wide)`);
  expect(overflow.wide.length === 0, `${what} at ${width} px: cut off: ${overflow.wide.join(', ')}`);
}

// The chart fills its panel, labels its time axis and keeps the threshold label clear of the trace.
async function expectChartLaidOut(page) {
  const chart = await page.evaluate(() => {
    const svg = document.getElementById('rssi-chart');
    const box = svg.parentElement.getBoundingClientRect();
    const own = svg.getBoundingClientRect();
    const label = document.getElementById('rssi-threshold-label').getBoundingClientRect();
    const plot = document.getElementById('rssi-plot').getBoundingClientRect();
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const marks = [...svg.querySelectorAll('circle.point, polyline.trace, .no-reading')].map((n) => n.getBoundingClientRect());
    return {
      fill: own.width / box.width,
      timeLabels: [...svg.querySelectorAll('text.time-label')].map((t) => t.textContent),
      labelOnTrace: marks.some((m) => overlaps(m, label)),
      labelInPlot: label.bottom > plot.top,
    };
  });
  expect(chart.fill > 0.98, `the chart fills ${Math.round(chart.fill * 100)} % of its panel`);
  expect(chart.timeLabels.length >= 2 && chart.timeLabels.every((t) => /\d{1,2}:\d{2}/.test(t)),
    `time labels: ${chart.timeLabels.join(', ')}`);
  expect(!chart.labelOnTrace && !chart.labelInPlot, 'the threshold label lies on the plot');
}

// ---- scenarios ----

async function drive({ context, dir, shot }) {
  const sim = opts.robot === 'sim';
  const web = await startRoverWeb(dir, sim ? [] : scriptedServerArgs);
  const cleanup = [() => stopProcess(web.child)];
  try {
    const { page, errors } = await openPage(context, web.url);
    await page.waitForSelector('#robot-connection[data-connected="false"]', { timeout });
    // Keys queue commands as the buttons do; the clear button empties the queue.
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 2, null, { timeout });
    const keyed = await page.$$eval('#queue li', (items) => items.map((li) => li.dataset.code));
    const keyedWanted = [CODES.left, CODES.stop].join(',');
    expect(keyed.join(',') === keyedWanted, `keys queued ${keyed.join(',')}, expected ${keyedWanted}`);
    await page.click('#queue-clear');
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 0, null, { timeout });

    await page.click('#cmd-forward');
    await page.waitForSelector(`#queue li[data-code="${CODES.forward}"]`, { timeout });
    let robot = null;
    if (sim) {
      robot = startSimRobot({ simPath: opts['rover-sim'], port: web.port, extraArgs: opts['sim-arg'], timeout });
      cleanup.push(() => robot.stop());
      log(`started ${robot.command}`);
    } else {
      const code = await runScriptedCycle(web.port, { rssi: -44 });
      expect(code === CODES.forward, `the robot fetched ${code}, expected ${CODES.forward}`);
    }
    await page.waitForFunction((c) => document.getElementById('last-status').textContent === String(c), CODES.forward, { timeout });
    await waitText(page, '#rssi-latest', /^(-?\d+|no reading)$/);
    await page.waitForSelector('#reports tr[data-kind="status"]', { timeout });
    await page.waitForSelector('#reports tr[data-kind="rssi"]', { timeout });
    await page.waitForSelector('#rssi-chart circle.point, #rssi-chart .no-reading', { timeout });
    await page.waitForSelector('#robot-connection[data-connected="true"]', { timeout });
    await page.waitForSelector(`#history li[data-code="${CODES.forward}"]`, { timeout });
    expect((await page.$$('#queue li')).length === 0, 'the delivered command is still shown as pending');
    if (!sim) expect(await page.textContent('#rssi-latest') === '-44', 'the page does not show the reading -44');
    if (!sim) await runScriptedCycle(web.port, { rssi: -47 });  // a second reading: a trace, and time passes
    await page.waitForFunction((least) => document.querySelectorAll('#rssi-chart circle.point').length >= least,
      sim ? 1 : 2, { timeout });
    await expectChartLaidOut(page);
    await shot(page, 'operator-page.png');

    if (robot) {
      // The simulator's live page: the console, the serial lines and the robot in its room.
      for (const viewport of [{ width: 1280, height: 1000 }, { width: 390, height: 844 }]) {
        const live = await context.newPage();
        await live.setViewportSize(viewport);
        live.on('pageerror', (e) => errors.push(`live page: ${e.message}`));
        live.on('response', (r) => { if (r.status() >= 400) errors.push(`live page: ${r.status()} for ${r.url()}`); });
        await live.goto(await robot.liveUrl, { timeout });
        await live.waitForFunction(() => document.getElementById('status').textContent === 'live', null, { timeout });
        await live.waitForFunction(() => document.getElementById('console').textContent.includes('Entrando en modo comando'),
          null, { timeout });
        await live.waitForFunction(() => /1f9/.test(document.getElementById('line-1-tx')?.textContent ?? ''), null,
          { timeout });
        // The bench's controls: each one comes back from the run as a traced control record.
        const controlShown = (text) => live.waitForFunction((t) => [...document.querySelectorAll('#events tr')]
          .some((tr) => tr.children[1]?.textContent === 'control' && tr.children[2].textContent.includes(t)), text, { timeout });
        await live.waitForSelector('#fault-server-silent', { timeout });
        const faultOn = !(await live.isChecked('#fault-server-silent'));
        await live.click('#fault-server-silent');
        await controlShown(`name=server-silent on=${faultOn}`);
        await live.fill('#rssi-value', '-77');
        await live.click('#rssi-hold');
        await controlShown('dbm=-77');
        await waitText(live, '#rssi-held', /holding -77 dBm/);
        const room = await live.$('#room');
        const box = await room.boundingBox();
        await room.click({ position: { x: box.width / 2, y: box.height / 2 } });
        await controlShown('what=position');
        await live.click('#pause');
        await waitText(live, '#pause', /^Resume$/);
        const pausedAt = await live.textContent('#vtime');
        await sleep(300);
        expect(await live.textContent('#vtime') === pausedAt, 'virtual time went on while the page had paused the run');
        await live.click('#pause');
        await waitText(live, '#pause', /^Pause$/);
        if (viewport.width === 390) await expectFits(live, 390, 'the live page');
        await shot(live, viewport.width === 390 ? 'live-sim-page-390.png' : 'live-sim-page.png');
        await live.close();
      }
    }
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    for (const f of cleanup.reverse()) await f();
  }
}

async function stopAndHistory({ context, dir, shot }) {
  const web = await startRoverWeb(dir, scriptedServerArgs);
  try {
    const { page, errors } = await openPage(context, web.url);
    for (const id of ['#cmd-forward', '#cmd-left', '#cmd-back']) await page.click(id);
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 3, null, { timeout });
    await page.click('#emergency-stop');
    await page.waitForFunction((stop) => {
      const items = document.querySelectorAll('#queue li');
      return items.length === 1 && items[0].dataset.code === String(stop) && items[0].dataset.emergency === 'true';
    }, CODES.stop, { timeout });
    await waitText(page, '#note', /Emergency stop queued first; 3 pending commands dropped/);
    await shot(page, 'emergency-stop.png');
    // The robot's next fetch is the stop; it reports a poor reading and searches on its own.
    const code = await commandCode(await moduleExchange(web.port, COMMAND_PAGE_PATH));
    expect(code === CODES.stop, `after the emergency stop the robot fetched ${code}, expected ${CODES.stop}`);
    await moduleExchange(web.port, statusReport(CODES.stop));
    await moduleExchange(web.port, rssiReport(-62));
    await waitText(page, '#search-state', /Coverage search under way .* -62 dBm/);
    await page.waitForSelector('#rssi-chart .search-span.current', { timeout });
    await moduleExchange(web.port, rssiReport(-45));  // the search's final reading
    await page.waitForSelector('#search-state[hidden]', { timeout, state: 'attached' });
    await page.waitForSelector('#history li[data-search="true"]', { timeout });
    await page.waitForSelector('#reports tr[data-after-search="true"]', { timeout });
    await page.waitForSelector('#rssi-chart circle.point.after-search', { timeout });
    // Then a command whose cycle brings no reading: 0 is shown as such, not as good coverage.
    await page.click('#cmd-right');
    await page.waitForSelector(`#queue li[data-code="${CODES.right}"]`, { timeout });
    expect(await runScriptedCycle(web.port, { rssi: 0 }) === CODES.right, 'the robot did not get right');
    await waitText(page, '#rssi-latest', /^no reading$/);
    await page.waitForSelector('#reports tr[data-no-reading="true"]', { timeout });
    await page.waitForSelector('#rssi-chart .no-reading', { timeout });
    await page.waitForSelector(`#history li[data-code="${CODES.stop}"][data-emergency="true"][data-confirmed="true"]`, { timeout });
    await page.waitForSelector(`#history li[data-code="${CODES.right}"][data-confirmed="true"]`, { timeout });
    const first = await page.textContent('#history li:last-child');
    expect(/EMERGENCY stop received/.test(first), `history starts with: ${first}`);
    await shot(page, 'history.png');
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    await stopProcess(web.child);
  }
}

async function offline({ context, dir, shot }) {
  const web = await startRoverWeb(dir, [...scriptedServerArgs, '--connected-window', '3']);
  try {
    const { page, errors } = await openPage(context, web.url);
    await waitText(page, '#offline-warning', /never been heard from/);
    await page.click('#cmd-back');
    await waitText(page, '#offline-warning', /Commands you send wait in the queue .*\(1 waiting now\)/);
    // A robot on a fast cadence, a cycle every 1.5 s: late half a cycle after its expected
    // fetch, offline two cycles after that, each with its times; not after a fixed window.
    // Each state the page shows is kept as it comes: on a loaded machine an event can reach
    // the page after the robot's connected window has passed, and a look afterwards would
    // find it late already.
    await page.evaluate(() => {
      const state = document.getElementById('robot-connection');
      const warning = document.getElementById('offline-warning');
      window.connectionStates = [];
      const keep = () => window.connectionStates.push({ state: state.dataset.state, warningHidden: warning.hidden });
      for (const node of [state, warning]) new MutationObserver(keep).observe(node, { attributes: true });
    });
    for (let i = 0; i < 4; ++i) {
      if (i) await new Promise((resolve) => setTimeout(resolve, 1500));
      await runScriptedCycle(web.port, { rssi: -40 });
    }
    // Connected, and then no warning.
    await page.waitForFunction(() => window.connectionStates.some((s) => s.state === 'connected' && s.warningHidden),
      null, { timeout });
    await waitText(page, '#robot-cadence', /next fetch .*an idle cycle of \d+ s as measured; late from .* offline from/);
    await page.click('#cmd-forward');
    await page.waitForSelector('#robot-connection[data-state="late"]', { timeout });
    await waitText(page, '#offline-warning', /The robot is late: it was expected to fetch at .* It counts as offline from/);
    await shot(page, 'late.png');
    await page.waitForSelector('#robot-connection[data-state="offline"]', { timeout });
    await waitText(page, '#offline-warning', /was last heard at .* ago\. Commands you send wait in the queue .*\(1 waiting now\).* counts as offline since/);
    await page.waitForSelector('#robot-connection[data-connected="false"]', { timeout });
    await shot(page, 'offline.png');
    // The server gone: the operator reads what happened, not "Failed to fetch".
    await stopProcess(web.child);
    await page.click('#cmd-left');
    await waitText(page, '#message', /Queuing left failed\. The server does not answer/);
    const text = await page.textContent('#message');
    expect(!/Failed to fetch|NetworkError|TypeError/.test(text), `error shown: ${text}`);
    await waitText(page, '#stream-state', /server not answering/);
    await shot(page, 'server-gone.png');
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    await stopProcess(web.child);
  }
}

async function narrow({ context, dir, shot }) {
  const web = await startRoverWeb(dir, scriptedServerArgs);
  try {
    await runScriptedCycle(web.port, { rssi: -62, searchEnd: -45 });
    await runScriptedCycle(web.port, { rssi: 0 });
    const { page, errors } = await openPage(context, web.url, { width: 390, height: 844 });
    await page.click('#cmd-forward');
    await page.waitForSelector(`#queue li[data-code="${CODES.forward}"]`, { timeout });
    await page.waitForSelector('#reports tr[data-no-reading="true"]', { timeout });
    await page.waitForSelector('#rssi-chart circle.point.after-search', { timeout });
    await expectFits(page, 390, 'the operator page');
    const pad = await page.$$eval('.pad .cmd, #emergency-stop', (buttons) => buttons.map((b) => {
      const r = b.getBoundingClientRect();
      return { id: b.id, w: r.width, h: r.height };
    }));
    expect(pad.every((b) => b.w >= 80 && b.h >= 44), `buttons too small to press: ${JSON.stringify(pad)}`);
    await expectChartLaidOut(page);
    await shot(page, 'operator-page-390.png');
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    await stopProcess(web.child);
  }
}

// Holds the database's write lock from another process (the sqlite3 program) until released.
function holdLock(db) {
  const child = spawn('sqlite3', [db], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  child.stdin.write("BEGIN IMMEDIATE;\nSELECT 'lock held';\n");
  return {
    held: new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`sqlite3 did not take the lock: ${output}`)), timeout);
      const check = () => {
        if (output.includes('lock held')) {
          clearTimeout(timer);
          resolve();
        }
      };
      child.stdout.on('data', check);
      child.once('error', (e) => reject(new Error(`sqlite3 cannot run: ${e.message}`)));
    }),
    release: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.stdin.end('ROLLBACK;\n.quit\n');
      setTimeout(() => child.kill('SIGKILL'), 5000).unref();
    }),
  };
}

async function storage({ context, dir, shot }) {
  const web = await startRoverWeb(dir, scriptedServerArgs);
  const lock = holdLock(web.db);
  try {
    await lock.held;
    const { page, errors } = await openPage(context, web.url);
    const answer = await moduleExchange(web.port, rssiReport(-61), { timeoutMs: 10000 });
    expect(statusOf(answer) === 503, `a report under a held lock got ${statusOf(answer)}`);
    await waitText(page, '#storage-alarm', /Storage failure since .*database is locked/);
    await page.click('#cmd-forward');
    await waitText(page, '#message', /Queuing forward failed\. Not stored: the server's database failed \(database is locked\)/);
    expect((await page.$$('#reports tr')).length === 0, 'a refused report is shown');
    await shot(page, 'storage-alarm.png');
    await lock.release();
    const stored = await moduleExchange(web.port, rssiReport(-61));
    expect(statusOf(stored) === 200, `after the lock went a report got ${statusOf(stored)}`);
    await page.waitForSelector('#storage-alarm[hidden]', { timeout, state: 'attached' });
    await page.waitForSelector('#reports tr[data-kind="rssi"]', { timeout });
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    await lock.release().catch(() => {});
    await stopProcess(web.child);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The stop's expected fetch, its countdown and the overdue alarm; during a search, "after
// the search ends". With --robot sim: the expected time against a simulated robot's actual
// fetch, rover-sim paced at twice real time: a paced run that falls behind on a loaded
// machine catches up at full speed, and at ten times real time (cycles of 1.2 s, 1 s of
// tolerance) a catch-up moved the fetch 1.6 s; at twice, a cycle is 6 s and the run needs a
// fifth of the processor it needed.
async function stopTiming({ context, dir, shot }) {
  const sim = opts.robot === 'sim';
  const web = await startRoverWeb(dir, sim ? [] : scriptedServerArgs);
  let robot = null;
  try {
    const { page, errors } = await openPage(context, web.url, { width: 1280, height: 900 });
    const cadence = async () => (await apiCall(web.port, 'GET', '/api/state')).robot?.cadence;
    if (sim) {
      robot = startSimRobot({ simPath: opts['rover-sim'], port: web.port, timeout, speed: 2,
        extraArgs: ['--rssi', '-40', ...opts['sim-arg']] });
      const deadline = Date.now() + timeout;
      while (!(await cadence())?.measured) {
        expect(Date.now() < deadline, 'the simulated robot\'s cadence was not measured in time');
        await sleep(200);
      }
      await sleep(15000);  // a few cycles more
    } else {
      for (let i = 0; i < 3; ++i) {
        if (i) await sleep(1500);
        await runScriptedCycle(web.port, { rssi: -40 });
      }
    }
    await page.click('#emergency-stop');
    await page.waitForSelector('#queue li[data-emergency="true"]', { timeout });
    await waitText(page, '#queue li[data-emergency="true"] .expected', /expected at .*, (in \d+ s|any moment now)/);
    const [stop] = (await apiCall(web.port, 'GET', '/api/commands')).queue;
    expect(stop?.expected_at, `the stop has no expected fetch: ${JSON.stringify(stop)}`);
    await shot(page, 'stop-expected.png');
    if (sim) {
      // The robot's actual fetch against the page's promise.
      const deadline = Date.now() + timeout;
      let delivered = null;
      while (!delivered) {
        expect(Date.now() < deadline, 'the simulated robot did not fetch the stop');
        delivered = (await apiCall(web.port, 'GET', '/api/history')).delivered.find((c) => c.id === stop.id);
        if (!delivered) await sleep(100);
      }
      const error = delivered.delivered_at - stop.expected_at;
      const allowed = stop.overdue_at - stop.expected_at;
      log(`stop_timing: expected ${stop.expected_at}, fetched ${delivered.delivered_at} (${error} ms; allowed ${allowed})`);
      expect(Math.abs(error) <= allowed, `the stop was fetched ${error} ms from its expected time (allowed ${allowed} ms)`);
      await page.waitForSelector('#history li[data-emergency="true"]', { timeout });
    } else {
      // The robot stops asking: the stop is overdue, the alarm says so.
      await waitText(page, '#fetch-overdue', /The emergency stop is overdue: the robot was expected to fetch it at .* ago/);
      await page.waitForSelector('#queue li[data-overdue="true"]', { timeout });
      await shot(page, 'stop-overdue.png');
      await page.setViewportSize({ width: 390, height: 844 });
      await expectFits(page, 390, 'the operator page with the overdue alarm');
      await shot(page, 'stop-overdue-390.png');
      await page.setViewportSize({ width: 1280, height: 900 });
      // It fetches the stop at last; a poor reading starts a search: what is queued then
      // waits for the search's end.
      expect(commandCode(await moduleExchange(web.port, COMMAND_PAGE_PATH)) === CODES.stop, 'the robot did not get the stop');
      await page.waitForSelector('#fetch-overdue[hidden]', { timeout, state: 'attached' });
      await moduleExchange(web.port, statusReport(CODES.stop));
      await moduleExchange(web.port, rssiReport(-62));
      await page.click('#emergency-stop');
      await waitText(page, '#queue li[data-emergency="true"] .expected', /expected after the search ends/);
      await shot(page, 'stop-during-search.png');
    }
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    if (robot) await robot.stop();
    await stopProcess(web.child);
  }
}

// The fleet at scale: `sizes` robots each on its own address at the firmware's cadence (a
// cycle every 12 s); per size the page's frames a second and main-thread share while the
// list scrolls, the first list shown, a click to selected; then stop-all reaching every
// robot's queue. Measured in headless chromium; the numbers are printed.
async function fleetScale({ context, dir, shot }) {
  const sizes = (process.env.FLEET_SIZES ?? '1000,10000').split(',').map(Number);
  const results = [];
  for (const size of sizes) {
    const sub = path.join(dir, String(size));
    fs.mkdirSync(sub);
    // --sync process: the commits of thousands of robots need no flush each on this shared disk.
    const web = await startRoverWeb(sub, ['--fleet', '--sync', 'process', ...(process.env.FLEET_SERVER_ARGS ?? '').split(' ').filter(Boolean), ...scriptedServerArgs]);
    let traffic;
    try {
      traffic = spawn(process.execPath, [path.join(HERE, 'fleet_traffic.mjs'), String(web.port),
        String(size), '12000', '120'], { stdio: ['ignore', 'pipe', 'inherit'] });
    } catch (error) {
      await stopProcess(web.child);  // else the server keeps the test alive until its time-out
      throw error;
    }
    let trafficOut = '';
    traffic.stdout.on('data', (d) => { trafficOut += d; });
    try {
      const registered = Date.now();
      while (!/registered/.test(trafficOut)) {
        expect(Date.now() - registered < 60000, `the fleet of ${size} did not register within 60 s`);
        expect(traffic.exitCode === null, `the fleet's traffic ended: ${trafficOut}`);
        await sleep(100);
      }
      log(`fleet_scale: ${trafficOut.trim()} in ${Date.now() - registered} ms`);
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 900 });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      const opened = Date.now();
      await page.goto(web.url, { timeout });
      await page.waitForSelector('#robots button[data-key]', { timeout });
      const firstList = Date.now() - opened;
      await page.waitForFunction((n) => document.getElementById('robot-count').textContent === `(${n})`, size, { timeout });
      // Five seconds of the fleet's traffic, then five with the list scrolling a screen a
      // second: frames a second and the main thread's busy share of each.
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics
        .find((m) => m.name === 'TaskDuration').value;
      const measure = async (scroll) => {
        const busyBefore = await taskSeconds();
        const wallBefore = Date.now();
        const fps = await page.evaluate((scrolling) => new Promise((resolve) => {
          const viewport = document.getElementById('robots-viewport');
          let count = 0;
          const startAt = performance.now();
          const tick = (t) => {
            count += 1;
            if (scrolling) viewport.scrollTop = ((t - startAt) / 1000) * viewport.clientHeight;
            if (t - startAt < 5000) requestAnimationFrame(tick);
            else resolve(count / ((t - startAt) / 1000));
          };
          requestAnimationFrame(tick);
        }), scroll);
        return { fps, busy: (await taskSeconds() - busyBefore) / ((Date.now() - wallBefore) / 1000) };
      };
      const still = await measure(false);
      const scrolling = await measure(true);
      const frames = still.fps, busy = still.busy;
      await page.evaluate(() => { document.getElementById('robots-viewport').scrollTop = 0; });
      await page.waitForFunction(() => document.querySelectorAll('#robots button[data-key]').length > 3, null, { timeout });
      await sleep(500);
      // A click to the robot selected: the row marked and the page naming it.
      const click = await page.evaluate(() => new Promise((resolve, reject) => {
        const button = [...document.querySelectorAll('#robots button[data-key]')]
          .find((b) => b.getAttribute('aria-selected') !== 'true' && b.getBoundingClientRect().top > 0);
        if (!button) return reject(new Error('no row to click'));
        const key = button.dataset.key;
        const at = performance.now();
        button.click();
        const check = () => {
          const row = document.querySelector(`#robots button[data-key="${key}"]`);
          if (row?.getAttribute('aria-selected') === 'true' && document.getElementById('robot-name').textContent.includes(key)) {
            const selectedMs = performance.now() - at;
            const details = () => {
              if (document.getElementById('last-heard-peer').textContent.includes(key)) {
                resolve({ key, selectedMs, detailsMs: performance.now() - at });
              } else if (performance.now() - at > 10000) {
                resolve({ key, selectedMs, detailsMs: null });
              } else requestAnimationFrame(details);
            };
            details();
          } else if (performance.now() - at > 10000) reject(new Error('the clicked robot was never selected'));
          else requestAnimationFrame(check);
        };
        check();
      }));
      const result = { size, firstList, fps: Math.round(frames * 10) / 10, mainThread: Math.round(busy * 1000) / 10,
        scrollingFps: Math.round(scrolling.fps * 10) / 10, scrollingMainThread: Math.round(scrolling.busy * 1000) / 10,
        selectedMs: Math.round(click.selectedMs), detailsMs: click.detailsMs && Math.round(click.detailsMs) };
      results.push(result);
      log(`fleet_scale: ${size} robots: first list ${firstList} ms, ${result.fps} frames/s, main thread ` +
        `${result.mainThread} % busy; scrolling ${result.scrollingFps} frames/s, main thread ` +
        `${result.scrollingMainThread} % busy; click to selected ${result.selectedMs} ms (details ${result.detailsMs} ms)`);
      await shot(page, `fleet-${size}.png`);
      await page.setViewportSize({ width: 390, height: 844 });
      await expectFits(page, 390, `the fleet page with ${size} robots`);
      await shot(page, `fleet-${size}-390.png`);
      await page.setViewportSize({ width: 1280, height: 900 });
      // Stop all: quiet the traffic first, so that no robot fetches its stop before it is counted.
      traffic.kill('SIGTERM');
      await new Promise((resolve) => (traffic.exitCode !== null ? resolve() : traffic.once('exit', resolve)));
      // ... and until the server has answered what was already on its way.
      for (let last = null, quiet = Date.now(); Date.now() - quiet < 1000;) {
        const { version } = await apiCall(web.port, 'GET', '/api/robots?limit=0');
        if (version !== last) {
          last = version;
          quiet = Date.now();
        }
        await sleep(200);
      }
      await page.click('#stop-all');
      await page.waitForSelector('#stop-all-dialog[open]', { timeout });
      await page.click('#stop-all-confirm');
      await waitText(page, '#note', new RegExp(`Emergency stop queued for ${size} robots in one transaction`));
      let withStop = 0;
      for (let offset = 0; offset < size; offset += 1000) {
        const list = await apiCall(web.port, 'GET', `/api/robots?offset=${offset}&limit=1000`);
        withStop += list.robots.filter((r) => r.pending === 1).length;
      }
      expect(withStop === size, `after stop all, ${withStop} of ${size} robots have the stop queued`);
      expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
      expect(firstList <= 2000, `${size} robots: the first list took ${firstList} ms`);
      expect(frames >= 30, `${size} robots: ${result.fps} frames a second`);
      // Scrolling paints the rows in view every frame (headless chromium paints in software):
      // its frames must hold; its busy share is reported.
      expect(scrolling.fps >= 30, `${size} robots, scrolling: ${result.scrollingFps} frames a second`);
      expect(busy < 0.5, `${size} robots: the main thread was ${result.mainThread} % busy`);
      expect(click.selectedMs <= 200, `${size} robots: a click took ${result.selectedMs} ms to select`);
      await page.close();
    } finally {
      if (traffic.exitCode === null) traffic.kill('SIGKILL');
      await stopProcess(web.child);
    }
  }
  fs.writeFileSync(path.join(opts.artifacts, 'fleet-scale.json'), JSON.stringify(results, null, 2));
}

// Two robots driving one: on one address, and on two addresses without --fleet.
async function sharedAddress({ context, dir, shot }) {
  const sim = opts.robot === 'sim';
  if (!sim) await sharedOneAddress({ context, dir, shot });
  // Two robots each on its own address (two simulators, each on its run's own address) on
  // a server without --fleet: the page names both addresses, from the addresses alone.
  const sub = path.join(dir, 'two-addresses');
  fs.mkdirSync(sub);
  const two = await startRoverWeb(sub, sim ? [] : scriptedServerArgs);
  const robots = [];
  try {
    const { page, errors } = await openPage(context, two.url, { width: 1280, height: 900 });
    if (sim) {
      for (let i = 0; i < 2; ++i) {
        robots.push(startSimRobot({ simPath: opts['rover-sim'], port: two.port, extraArgs: opts['sim-arg'], timeout }));
      }
    } else {
      await runScriptedCycle(two.port, { rssi: -40, source: '127.0.0.2' });
      await runScriptedCycle(two.port, { rssi: -40, source: '127.0.0.2' });
      await waitText(page, '#last-heard-peer', /127\.0\.0\.2/);
      expect(await page.$eval('#shared-address', (n) => n.hidden), 'one robot on one address is taken for two');
      await runScriptedCycle(two.port, { rssi: -40, source: '127.0.0.3' });
      await runScriptedCycle(two.port, { rssi: -40, source: '127.0.0.2' });
    }
    const pair = sim ? /between (127\.\d+\.\d+\.\d+) and (127\.\d+\.\d+\.\d+)/ : /between 127\.0\.0\.3 and 127\.0\.0\.2/;
    await waitText(page, '#shared-address', new RegExp(`Two robots \\(or more\\) drive this one: .* ${pair.source}`));
    const [, a, b] = /between (\S+) and (\S+) /.exec(await page.textContent('#shared-address'));
    expect(a !== b && a !== '127.0.0.1' && b !== '127.0.0.1', `the two robots are ${a} and ${b}`);
    await shot(page, 'two-addresses.png');
    await page.setViewportSize({ width: 390, height: 844 });
    await expectFits(page, 390, 'the warning of two robots');
    await shot(page, 'two-addresses-390.png');
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    for (const robot of robots) await robot.stop();
    await stopProcess(two.child);
  }
}

// Two robots on one address: their requests out of one robot's order, and the page says so.
async function sharedOneAddress({ context, dir, shot }) {
  const web = await startRoverWeb(dir, scriptedServerArgs);
  try {
    const { page, errors } = await openPage(context, web.url, { width: 1280, height: 900 });
    await runScriptedCycle(web.port, { rssi: -40 });
    await page.waitForSelector('#robot-connection[data-connected="true"]', { timeout });
    expect(await page.$eval('#shared-address', (n) => n.hidden), 'one robot is taken for two');
    for (let i = 0; i < 2; ++i) {
      await moduleExchange(web.port, COMMAND_PAGE_PATH);
      await moduleExchange(web.port, COMMAND_PAGE_PATH);
      await moduleExchange(web.port, rssiReport(-41));
      await moduleExchange(web.port, rssiReport(-43));
    }
    await waitText(page, '#shared-address', /Two robots \(or more\) seem to use the address 127\.0\.0\.1/);
    await shot(page, 'shared-address.png');
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    await stopProcess(web.child);
  }
}

// A time zone in which the hour now is 3 (AM or PM), so that a clock written with a
// two-digit hour ("03:04 AM") cannot pass for the one-digit form the lists use.
function zoneWithOneDigitHour() {
  let offset = (3 - new Date().getUTCHours() + 24) % 24;
  if (offset > 12) offset -= 24;
  return offset === 0 ? 'Etc/GMT' : `Etc/GMT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
}

// The page's small faults: history numbers of two digits, one time format on the page, no
// empty table column, the telemetry service's value labelled as such, no 404 (favicon).
async function details({ browser, dir, shot }) {
  const web = await startRoverWeb(dir, scriptedServerArgs);
  const context = await browser.newContext({ locale: 'en-US', timezoneId: zoneWithOneDigitHour(), acceptDownloads: true });
  try {
    for (let i = 0; i < 12; ++i) {
      const moving = [CODES.forward, CODES.right, CODES.left, CODES.back];
      await apiCall(web.port, 'POST', '/api/commands', { code: moving[i % moving.length] });
      await runScriptedCycle(web.port, { rssi: -40 - (i % 5) });
    }
    for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      const refused = [];
      page.on('response', (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`); });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(web.url, { timeout });
      await page.waitForSelector('#stream-state[data-live="true"]', { timeout });
      await page.waitForFunction(() => document.querySelectorAll('#history li').length === 12, null, { timeout });
      await page.waitForSelector('#rssi-chart text.time-label', { timeout });
      const seen = await page.evaluate(() => {
        const history = document.getElementById('history').getBoundingClientRect();
        const clipped = [...document.querySelectorAll('#history .entry-no')].filter((n) => {
          const r = n.getBoundingClientRect();
          return r.left < history.left - 0.5 || n.scrollWidth > n.clientWidth + 0.5;
        }).map((n) => n.textContent);
        const numbers = [...document.querySelectorAll('#history .entry-no')].map((n) => n.textContent);
        const rows = [...document.querySelectorAll('#reports tr')];
        const columns = document.querySelectorAll('#reports-panel thead th').length;
        const empty = [];
        for (let c = 0; c < columns; ++c) {
          if (rows.every((r) => !r.cells[c]?.textContent.trim())) {
            empty.push(document.querySelectorAll('#reports-panel thead th')[c].textContent);
          }
        }
        const clocks = (text) => text.match(/\b\d{1,2}:\d{2}(?::\d{2})? ?[AP]M\b/g) ?? [];
        const label = document.querySelector('label[for="telemetry-input"]');
        return {
          clipped, numbers, empty,
          chart: [...document.querySelectorAll('#rssi-chart text.time-label')].flatMap((t) => clocks(t.textContent)),
          lists: ['history', 'reports', 'queue'].flatMap((id) => clocks(document.getElementById(id).textContent)),
          telemetryLabel: label?.textContent ?? '',
          telemetryInRobotPanel: Boolean(document.querySelector('#robot-panel #telemetry-input')),
        };
      });
      expect(seen.numbers.includes('12.') && seen.clipped.length === 0,
        `history numbers clipped at ${viewport.width} px: ${seen.clipped.join(' ')} (shown: ${seen.numbers.join(' ')})`);
      expect(seen.empty.length === 0, `columns of the report table that are always empty: ${seen.empty.join(', ')}`);
      expect(seen.chart.length >= 2 && seen.lists.length >= 12, `times found: chart ${seen.chart}, lists ${seen.lists.length}`);
      const twoDigit = [...seen.chart, ...seen.lists].filter((t) => /^0\d/.test(t));
      expect(twoDigit.length === 0, `times in another format than the lists' (one-digit hour): ${twoDigit.join(', ')}`);
      expect(/telemetry service/i.test(seen.telemetryLabel) && !seen.telemetryInRobotPanel,
        `the telemetry box is labelled "${seen.telemetryLabel}" and sits with the robot's readings`);
      if (viewport.width === 390) await expectFits(page, 390, 'the operator page');
      await shot(page, viewport.width === 390 ? 'details-390.png' : 'details-1280.png');
      if (viewport.width === 1280) {
        // The history as CSV through the page's button: the twelve commands and their reports.
        const [download] = await Promise.all([page.waitForEvent('download', { timeout }), page.click('#export-csv')]);
        const rows = fs.readFileSync(await download.path(), 'utf8').trim().split('\r\n');
        const commands = rows.filter((r) => r.startsWith('command,'));
        const reports = rows.filter((r) => r.startsWith('report,'));
        expect(rows[0].startsWith('record,id,robot,time') && commands.length === 12 && reports.length === 24 &&
          commands.every((r) => r.includes(',confirmed,')), `the exported history: ${rows.slice(0, 4).join(' / ')} ` +
          `(${commands.length} commands, ${reports.length} reports)`);
      }
      expect(refused.length === 0, `requests refused while the page loaded: ${refused.join(', ')}`);
      expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
      await page.close();
    }
  } finally {
    await context.close();
    await stopProcess(web.child);
  }
}

async function fleet({ context, dir, shot }) {
  const sim = opts.robot === 'sim';
  const web = await startRoverWeb(dir, sim ? ['--fleet'] : ['--fleet', ...scriptedServerArgs]);
  const robots = [];
  try {
    const addresses = ['127.0.0.2', '127.0.0.3'];
    if (sim) {
      for (const moduleAddress of addresses) {
        robots.push(startSimRobot({ simPath: opts['rover-sim'], port: web.port, extraArgs: opts['sim-arg'], timeout,
          moduleAddress }));
      }
    } else {
      for (const source of addresses) await runScriptedCycle(web.port, { rssi: -40, source });
    }
    const { page, errors } = await openPage(context, web.url);
    await page.waitForFunction(() => document.querySelectorAll('#robots button').length === 2, null, { timeout });
    const keys = await page.$$eval('#robots button', (b) => b.map((x) => x.dataset.key));
    expect(keys.join(',') === addresses.join(','), `the page lists ${keys.join(',')}`);
    await page.click('#robots button[data-key="127.0.0.3"]');
    await page.waitForSelector('#robots button[data-key="127.0.0.3"][aria-selected="true"]', { timeout });
    await waitText(page, '#robot-name', /127\.0\.0\.3/);
    await page.click('#cmd-right');
    if (!sim) {
      // (A simulated robot may fetch it before the queue is ever drawn with it.)
      await page.waitForSelector(`#queue li[data-code="${CODES.right}"]`, { timeout });
      expect(await runScriptedCycle(web.port, { rssi: -41, source: '127.0.0.2' }) === null, '127.0.0.2 got 127.0.0.3\'s command');
      expect(await runScriptedCycle(web.port, { rssi: -42, source: '127.0.0.3' }) === CODES.right, '127.0.0.3 did not get its command');
    }
    await page.waitForSelector(`#history li[data-code="${CODES.right}"]`, { timeout });
    await page.waitForFunction((c) => document.getElementById('last-status').textContent === String(c), CODES.right, { timeout });
    await shot(page, 'fleet.png');
    // The other robot: its own page, without the command.
    await page.click('#robots button[data-key="127.0.0.2"]');
    await page.waitForSelector('#robots button[data-key="127.0.0.2"][aria-selected="true"]', { timeout });
    await page.waitForFunction((c) => document.querySelectorAll(`#history li[data-code="${c}"]`).length === 0, CODES.right, { timeout });
    await page.waitForSelector('#reports tr[data-kind="rssi"]', { timeout });
    expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
  } finally {
    for (const robot of robots) await robot.stop();
    await stopProcess(web.child);
  }
}

const SCENARIOS = { drive, stop_and_history: stopAndHistory, stop_timing: stopTiming, offline, narrow, storage, fleet,
  details, shared_address: sharedAddress, fleet_scale: fleetScale };
// Run only when named (--only): a registration of 11,000 robots is a test of its own.
const NAMED_ONLY = ['fleet_scale'];
const SIM_SCENARIOS = ['drive', 'fleet', 'stop_timing', 'shared_address'];

async function main() {
  if (!opts['rover-web']) {
    console.error('browser-test: --rover-web PATH is required');
    process.exit(2);
  }
  if (opts.robot !== 'scripted' && opts.robot !== 'sim') {
    console.error('browser-test: --robot is scripted or sim');
    process.exit(2);
  }
  if (opts.robot === 'sim' && !opts['rover-sim']) {
    console.error('browser-test: --robot sim needs --rover-sim PATH');
    process.exit(2);
  }
  const unknown = opts.only.filter((n) => !(n in SCENARIOS));
  if (unknown.length) {
    console.error(`browser-test: no scenario ${unknown.join(', ')} (there are ${Object.keys(SCENARIOS).join(', ')})`);
    process.exit(2);
  }
  const chromiumPath = findChromium();
  if (!chromiumPath) {
    log('SKIPPED: no chromium on PATH (set CHROMIUM to its path)');
    process.exit(SKIP);
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    log('SKIPPED: playwright-core is not installed (run npm ci in tests/browser)');
    process.exit(SKIP);
  }

  fs.mkdirSync(opts.artifacts, { recursive: true });
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let names = opts.robot === 'sim' ? SIM_SCENARIOS : Object.keys(SCENARIOS).filter((n) => !NAMED_ONLY.includes(n));
  if (opts.only.length) names = (opts.robot === 'sim' ? SIM_SCENARIOS : Object.keys(SCENARIOS)).filter((n) => opts.only.includes(n));
  for (const name of names) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `rover-browser-${name}-`));
    const context = await browser.newContext();
    let last = null;
    const shot = async (page, file) => {
      last = page;
      const where = path.join(opts.artifacts, file);
      await page.screenshot({ path: where, fullPage: true });
      log(`${name}: screenshot ${where}`);
    };
    try {
      await SCENARIOS[name]({ browser, context, dir, shot });
      log(`${name}: passed`);
    } catch (e) {
      failures.push(`${name}: ${e instanceof Check ? e.message : e.stack || e}`);
      console.error(`browser-test: ${name}: FAILED: ${e instanceof Check ? e.message : e.stack || e}`);
      const pages = context.pages();
      const page = pages[pages.length - 1] ?? last;
      if (page) await page.screenshot({ path: path.join(opts.artifacts, `${name}-failed.png`), fullPage: true })
        .catch(() => {});
    } finally {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  await browser.close();
  if (failures.length) {
    console.error(`browser-test: FAILED: ${failures.length} of ${names.length} scenarios`);
    process.exitCode = 1;
  } else {
    log(`passed: ${names.join(', ')}`);
  }
}

main().catch((e) => {
  console.error(`browser-test: FAILED: ${e.stack || e}`);
  process.exit(1);
});
