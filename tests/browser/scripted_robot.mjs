// A stand-in for the robot: does what its Wi-Fi module does for one cycle of the
// firmware (fetch the command page, report the motor status, report the RSSI and, after a
// poor reading, the coverage search's final reading), each request on its own connection
// in the module's exact bytes, and reads the command code as the firmware does (the
// integer right after the first "1>").
import net from 'node:net';

import { COMMAND_MARKER, COMMAND_PAGE_PATH, FIRST_COMMAND_CODE, LAST_COMMAND_CODE, rssiReport, statusReport } from './protocol.mjs';

// The server name the scripted module puts in its Host header; rover-web is started with
// --server-name for it.
export const HOST_NAME = 'rover.test';

// How long an exchange may take by default: a bound for a server that never answers, not
// a measure of its speed (a sanitized server on a loaded machine commits slowly).
let exchangeTimeoutMs = 5000;
export function setExchangeTimeout(ms) {
  exchangeTimeoutMs = ms;
}

// One HTTP/1.0 exchange; resolves with the raw answer once the server closes. `source`:
// the loopback address to connect from (one robot of a fleet).
export function moduleExchange(port, path, { timeoutMs = exchangeTimeoutMs, source } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port, ...(source ? { localAddress: source } : {}) });
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no complete answer to ${path} within ${timeoutMs} ms`));
    }, timeoutMs);
    socket.on('connect', () => socket.write(`GET ${path} HTTP/1.0\r\nHost: ${HOST_NAME}\r\n\r\n`));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('latin1'));
    });
  });
}

export const statusOf = (answer) => Number(/^HTTP\/1\.\d (\d{3})/.exec(answer)?.[1] ?? 0);

// The firmware's reading of the command page: null when the answer holds no "1>".
export function commandCode(answer) {
  const at = answer.indexOf(COMMAND_MARKER);
  if (at < 0) return null;
  const match = /^\s*([+-]?\d+)/.exec(answer.slice(at + COMMAND_MARKER.length));
  return match ? Number(match[1]) : 0;
}

// One cycle: returns the code fetched (null when nothing was pending). A reading at or
// below -50 is followed, as the firmware's search does, by `searchEnd` once it is given.
export async function runScriptedCycle(port, { rssi = -62, searchEnd = null, source } = {}) {
  const code = commandCode(await moduleExchange(port, COMMAND_PAGE_PATH, { source }));
  if (code !== null && code >= FIRST_COMMAND_CODE && code <= LAST_COMMAND_CODE) {
    await moduleExchange(port, statusReport(code), { source });
  }
  await moduleExchange(port, rssiReport(rssi), { source });
  if (rssi <= -50 && searchEnd !== null) await moduleExchange(port, rssiReport(searchEnd), { source });
  return code;
}
