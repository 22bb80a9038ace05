// The simulated robot as the page's peer: rover-sim running the real firmware at full
// speed, its Wi-Fi module pointed at the rover-web under test.
import { spawn } from 'node:child_process';

// Starts rover-sim; `extraArgs` come from the test's command line. Returns a handle
// whose stop() ends the process.
export function startSimRobot({ simPath, port, extraArgs = [] }) {
  const args = ['--speed', 'max', '--web-server', `127.0.0.1:${port}`, ...extraArgs];
  const child = spawn(simPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output = (output + d).slice(-20000); });
  child.stderr.on('data', (d) => { output = (output + d).slice(-20000); });
  return {
    command: [simPath, ...args].join(' '),
    output: () => output,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}
