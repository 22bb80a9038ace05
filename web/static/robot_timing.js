// What the page tells the operator about time, from the server's forecast of the robot's
// cadence: when a queued command is expected to be fetched, whether it is overdue, and
// whether the robot is connected, late or offline.
import { clockTime } from './time_format.js';

export const seconds = (ms) => `${Math.max(0, Math.round(ms / 1000))} s`;

// The robot's state now: 'never' (not heard), 'searching' (silent on purpose), 'connected',
// 'late' (its fetch is overdue by half a cycle) or 'offline' (by two more).
export function connectionState(robot, now, fallbackWindowMs) {
  if (!robot || robot.last_heard_at === null) return 'never';
  const c = robot.cadence;
  if (c?.activity === 'searching') return 'searching';
  if (!c || !c.offline_at) return now - robot.last_heard_at <= fallbackWindowMs ? 'connected' : 'offline';
  if (now >= c.offline_at) return 'offline';
  if (now >= c.late_at) return 'late';
  return 'connected';
}

// A queued command's expected fetch in words, and whether it is overdue.
export function expectedFetch(command, now) {
  if (!command.expected_at) {
    return { overdue: false, text: command.waits_for_search ? 'expected after the search ends' : 'expected time not known yet' };
  }
  const left = command.expected_at - now;
  if (command.overdue_at && now >= command.overdue_at) {
    return { overdue: true, text: `overdue: expected at ${clockTime(command.expected_at)}, ${seconds(-left)} ago` };
  }
  if (left > 0) return { overdue: false, text: `expected at ${clockTime(command.expected_at)}, in ${seconds(left)}` };
  return { overdue: false, text: `expected at ${clockTime(command.expected_at)}, any moment now` };
}

// The forecast's times as the connection line shows them.
export function cadenceText(robot, now) {
  const c = robot?.cadence;
  if (!c || !c.next_fetch_at) return '';
  const cycle = `${c.activity === 'moving' ? 'a command\'s cycle' : 'an idle cycle'} of ${seconds(c.interval_ms)}` +
    `${c.measured ? ' as measured' : ' (the firmware\'s timing; not measured yet)'}`;
  const next = c.next_fetch_at > now ? `next fetch expected at ${clockTime(c.next_fetch_at)} (in ${seconds(c.next_fetch_at - now)})`
    : `next fetch was expected at ${clockTime(c.next_fetch_at)}`;
  return `${next}; ${cycle}; late from ${clockTime(c.late_at)}, offline from ${clockTime(c.offline_at)}`;
}
