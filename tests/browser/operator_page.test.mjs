// Browser test of the operator page: starts rover-web on an ephemeral loopback port,
// opens the page in Debian's chromium, presses Forward, lets a robot fetch the command
// and report (a scripted robot, or rover-sim with --robot sim), and checks that the
// page shows the motor status 1 and the RSSI reading. Saves a screenshot.
//
//   node operator_page.test.mjs --rover-web PATH [--artifacts DIR] [--timeout MS]
//        [--robot scripted|sim] [--rover-sim PATH] [--sim-arg ARG]...
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no chromium or no playwright-core).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { runScriptedCycle } from './scripted_robot.mjs';
import { startSimRobot } from './sim_robot.mjs';

const SKIP = 77;
const { values: opts } = parseArgs({
  options: {
    'rover-web': { type: 'string' },
    'static': { type: 'string' },
    artifacts: { type: 'string', default: path.resolve('artifacts') },
    timeout: { type: 'string', default: '15000' },
    robot: { type: 'string', default: 'scripted' },
    'rover-sim': { type: 'string' },
    'sim-arg': { type: 'string', multiple: true, default: [] },
    rssi: { type: 'string', default: '-62' },
  },
});
const timeout = Number(opts.timeout);
const log = (text) => console.log(`browser-test: ${text}`);

function fail(text) {
  console.error(`browser-test: FAILED: ${text}`);
  process.exitCode = 1;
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

// Starts rover-web and resolves with its port once it says where it listens.
function startRoverWeb(binary, dir) {
  const args = ['--listen', '127.0.0.1:0', '--db', path.join(dir, 'browser-test.db')];
  if (opts.static) args.push('--static', opts.static);
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`rover-web did not start within 10 s: ${output}`)), 10000);
    const onData = (d) => {
      output += d;
      const match = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]), output: () => output });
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

function stopProcess(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 5000).unref();
  });
}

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
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rover-browser-'));
  const web = await startRoverWeb(opts['rover-web'], dir);
  const url = `http://127.0.0.1:${web.port}/`;
  log(`rover-web at ${url}`);
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let robot = null;
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await page.goto(url, { timeout });
    await page.waitForSelector('#stream-state[data-live="true"]', { timeout });
    await page.waitForSelector('#robot-connection[data-connected="false"]', { timeout });

    // Keys queue commands as the buttons do; the clear button empties the queue.
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 2, null, { timeout });
    const keyed = await page.$$eval('#queue li', (items) => items.map((li) => li.dataset.code));
    if (keyed.join(',') !== '3,0') fail(`keys queued ${keyed.join(',')}, expected 3,0`);
    await page.click('#queue-clear');
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 0, null, { timeout });

    await page.click('#cmd-forward');
    await page.waitForSelector('#queue li[data-code="1"]', { timeout });
    log('Forward is queued');

    if (opts.robot === 'scripted') {
      const code = await runScriptedCycle(web.port, { rssi: Number(opts.rssi) });
      if (code !== 1) fail(`the robot fetched ${code}, expected 1`);
    } else {
      robot = startSimRobot({ simPath: opts['rover-sim'], port: web.port, extraArgs: opts['sim-arg'], timeout });
      log(`started ${robot.command}`);
    }

    await page.waitForFunction(() => document.getElementById('last-status').textContent === '1', null, { timeout });
    await page.waitForFunction(() => /^-?\d+$/.test(document.getElementById('rssi-latest').textContent), null,
      { timeout });
    await page.waitForSelector('#reports tr[data-kind="status"]', { timeout });
    await page.waitForSelector('#reports tr[data-kind="rssi"]', { timeout });
    await page.waitForSelector('#rssi-chart circle.point', { timeout });
    await page.waitForSelector('#rssi-chart #rssi-threshold', { timeout, state: 'attached' });
    await page.waitForSelector('#robot-connection[data-connected="true"]', { timeout });
    const rssi = await page.textContent('#rssi-latest');
    if (opts.robot === 'scripted' && rssi !== opts.rssi) fail(`the page shows RSSI ${rssi}, expected ${opts.rssi}`);
    if ((await page.$$('#queue li')).length !== 0) fail('the delivered command is still shown as pending');
    log(`page shows status 1 and RSSI ${rssi}`);

    if (robot) {
      // The simulator's live page: the console, the serial lines and the robot in its room.
      const live = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
      live.on('pageerror', (e) => pageErrors.push(`live page: ${e.message}`));
      await live.goto(await robot.liveUrl, { timeout });
      await live.waitForFunction(() => document.getElementById('status').textContent === 'live', null, { timeout });
      await live.waitForFunction(() => document.getElementById('console').textContent.includes('Entrando en modo comando'),
        null, { timeout });
      await live.waitForFunction(() => /1f9/.test(document.getElementById('line-1-tx')?.textContent ?? ''), null,
        { timeout });
      await live.screenshot({ path: path.join(opts.artifacts, 'live-sim-page.png'), fullPage: true });
      log('live page shows the console and the motor commands');
      await live.close();
    }
  } catch (e) {
    fail(e.message);
    if (robot) console.error(robot.output());
  } finally {
    const shot = path.join(opts.artifacts, 'operator-page.png');
    await page.screenshot({ path: shot, fullPage: true }).catch((e) => fail(`screenshot: ${e.message}`));
    log(`screenshot ${shot}`);
    if (pageErrors.length) fail(`errors on the page: ${pageErrors.join('; ')}`);
    await browser.close();
    if (robot) await robot.stop();
    await stopProcess(web.child);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (!process.exitCode) log('passed');
}

main().catch((e) => {
  console.error(`browser-test: FAILED: ${e.stack || e}`);
  process.exit(1);
});
