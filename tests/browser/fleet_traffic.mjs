// A fleet's traffic on loopback, as a process of its own so that it does not hold up the
// browser test's own event loop: `count` robots, each from its own 127.x.y.z address
// (Linux routes all of 127.0.0.0/8 to the loopback interface), each making the
// firmware's cycle (a fetch of the command page, then an RSSI report) every `cycle` ms,
// spread evenly over the cycle. First every robot makes one fetch as fast as a bounded
// number of connections allows ("registered" on standard output), then the paced cycles
// go on for at most `seconds` (or until SIGTERM).
//
//   node fleet_traffic.mjs PORT COUNT CYCLE_MS SECONDS
import { COMMAND_PAGE_PATH, rssiReport } from './protocol.mjs';
import { moduleExchange } from './scripted_robot.mjs';

const [port, count, cycleMs, seconds] = process.argv.slice(2).map(Number);
const address = (i) => `127.${1 + Math.floor(i / 62500)}.${Math.floor(i / 250) % 250}.${1 + (i % 250)}`;
let failures = 0;

async function cycle(i) {
  const source = address(i);
  try {
    await moduleExchange(port, COMMAND_PAGE_PATH, { source });
    await moduleExchange(port, rssiReport(-40), { source });
  } catch {
    failures += 1;
  }
}

// One fetch each makes every robot known.
async function register() {
  let next = 0;
  const worker = async () => {
    while (next < count) {
      try {
        await moduleExchange(port, COMMAND_PAGE_PATH, { source: address(next++) });
      } catch {
        failures += 1;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(400, count) }, worker));
}

await register();
console.log(`registered ${count} robots, ${failures} failed requests`);
const end = Date.now() + seconds * 1000;
let stopping = false;
process.on('SIGTERM', () => { stopping = true; });
const start = Date.now();
let sent = 0;
// Robot i cycles at start + i * cycle / count + k * cycle.
while (!stopping && Date.now() < end) {
  const due = Math.floor(((Date.now() - start) * count) / cycleMs);
  while (sent < due) {
    cycle(sent % count);
    sent += 1;
  }
  await new Promise((resolve) => setTimeout(resolve, 20));
}
console.log(`stopped after ${sent} paced cycles, ${failures} failed requests`);
process.exit(0);
