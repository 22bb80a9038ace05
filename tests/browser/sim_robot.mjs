// The simulated robot as the page's peer: rover-sim running the real firmware, paced at
// twenty times real time, its Wi-Fi module pointed at the rover-web under test.
import { spawn } from 'node:child_process';

// Starts rover-sim with its live page on a free loopback port; `extraArgs` come from the
// test's command line; `moduleAddress` is the module's own loopback address (one robot of
// a fleet); `speed` its pacing (max, or a factor of real time). Paced by default: an
// optimised build at full speed sends the pages more changes between two of their frames
// than they keep or can hold still for a click, which no operator's robot does. Returns a
// handle whose liveUrl resolves to the live page's address (within `timeout` ms) and whose
// stop() ends the process.
export function startSimRobot({ simPath, port, extraArgs = [], timeout = 15000, moduleAddress, speed = 20 }) {
  const args = ['--speed', String(speed), '--web-server', `127.0.0.1:${port}`, '--ui', '127.0.0.1:0',
    ...(moduleAddress ? ['--module-address', moduleAddress] : []), ...extraArgs];
  const child = spawn(simPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let stderr = '';
  let announce;
  const liveUrl = new Promise((resolve, reject) => {
    announce = resolve;
    setTimeout(() => reject(new Error(`rover-sim did not announce its live page: ${stderr}`)), timeout).unref();
  });
  child.stdout.on('data', (d) => { output = (output + d).slice(-20000); });
  child.stderr.on('data', (d) => {
    stderr += d;
    output = (output + d).slice(-20000);
    const match = /live page on (http:\/\/\S+)/.exec(stderr);
    if (match) announce(match[1]);
  });
  return {
    command: [simPath, ...args].join(' '),
    liveUrl,
    output: () => output,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}
