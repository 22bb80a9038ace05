// Draws the RSSI history into an SVG as wide as its panel: the readings over time with time
// labels, the coverage threshold, the robot's coverage searches as shaded spans ending in
// a ringed reading, and missing readings (the firmware's 0) as marks below the trace
// instead of as good coverage. The legend sits in a band of its own above the plot, so no
// label ever lies on the trace.
import { clockMinute, clockTime } from './time_format.js';

const SVG = 'http://www.w3.org/2000/svg';
const LEFT = 44, RIGHT = 14, BOTTOM = 30, LEGEND_ROW = 16;
const SECOND = 1000, MINUTE = 60 * SECOND, HOUR = 60 * MINUTE;
const TIME_STEPS = [1, 2, 5, 10, 15, 30].map((s) => s * SECOND)
  .concat([1, 2, 5, 10, 15, 30].map((m) => m * MINUTE), [1, 2, 3, 6, 12, 24].map((h) => h * HOUR));

function el(name, attrs, text) {
  const node = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

const clock = (ms, withSeconds) => (withSeconds ? clockTime(ms) : clockMinute(ms));

// Legend entries placed left to right, wrapping; returns the height of the band.
function drawLegend(svg, width, threshold) {
  const items = [
    { id: 'legend-trace', text: 'RSSI', mark: (x, y) => el('line', { class: 'trace', x1: x, x2: x + 16, y1: y, y2: y }) },
    { id: 'rssi-threshold-label', text: `threshold ${threshold} dBm`,
      mark: (x, y) => el('line', { class: 'threshold', x1: x, x2: x + 16, y1: y, y2: y }) },
    { id: 'legend-search', text: 'coverage search',
      mark: (x, y) => el('rect', { class: 'search-span', x, y: y - 5, width: 16, height: 10 }) },
    { id: 'legend-no-reading', text: 'no reading', mark: (x, y) => el('text', { class: 'no-reading', x: x + 4, y: y + 4 }, '×') },
  ];
  let x = LEFT, row = 0;
  for (const item of items) {
    const w = 22 + item.text.length * 6.2 + 14;
    if (x + w > width - RIGHT && x > LEFT) {
      x = LEFT;
      row += 1;
    }
    const y = 10 + row * LEGEND_ROW;
    const group = el('g', { class: 'legend-item' });
    group.append(item.mark(x, y));
    group.append(el('text', { id: item.id, class: `legend ${item.id === 'rssi-threshold-label' ? 'threshold-label' : ''}`,
      x: x + 22, y: y + 4 }, item.text));
    svg.append(group);
    x += w;
  }
  return 10 + (row + 1) * LEGEND_ROW;
}

// history: reports oldest first ({value, at, no_reading, after_search}); threshold in dBm;
// search: the search under way ({started_at, start_value}) or null; now: the server's time.
export function drawRssiChart(svg, history, threshold, { search = null, now = Date.now() } = {}) {
  const width = Math.max(260, Math.round(svg.parentElement.clientWidth || 640));
  const height = width < 520 ? 210 : 250;
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  svg.setAttribute('width', width);
  svg.setAttribute('height', height);
  svg.replaceChildren();
  const top = drawLegend(svg, width, threshold) + 6;
  const plot = { x0: LEFT, x1: width - RIGHT, y0: top, y1: height - BOTTOM };
  svg.append(el('rect', { id: 'rssi-plot', class: 'plot', x: plot.x0, y: plot.y0, width: plot.x1 - plot.x0,
    height: plot.y1 - plot.y0 }));

  const readings = history.filter((h) => !h.no_reading);
  const values = readings.map((h) => h.value);
  let low = Math.min(threshold - 20, ...values), high = Math.max(threshold + 20, ...values);
  low = Math.floor(low / 10) * 10;
  high = Math.ceil(high / 10) * 10;
  const y = (v) => plot.y0 + ((high - v) / (high - low)) * (plot.y1 - plot.y0);

  const times = history.map((h) => h.at);
  if (search) times.push(search.started_at, now);
  for (const h of history) if (h.after_search) times.push(h.after_search.started_at);
  let t0 = Math.min(...times), t1 = Math.max(...times);
  if (!times.length) t0 = t1 = now;
  if (t1 - t0 < 10 * SECOND) {  // a lone reading sits in the middle of a minute
    t0 -= 30 * SECOND;
    t1 += 30 * SECOND;
  }
  const x = (t) => plot.x0 + ((t - t0) / (t1 - t0)) * (plot.x1 - plot.x0);

  for (let v = low; v <= high; v += 10) {
    svg.append(el('line', { class: 'grid', x1: plot.x0, x2: plot.x1, y1: y(v), y2: y(v) }));
    svg.append(el('text', { class: 'axis-label', x: plot.x0 - 6, y: y(v) + 4, 'text-anchor': 'end' }, `${v}`));
  }
  // Time labels at round steps, as many as fit with room between them; at least the two ends.
  const ticks = (step) => Math.floor(t1 / step) - Math.ceil(t0 / step) + 1;
  const room = (withSeconds) => Math.floor((plot.x1 - plot.x0) / (clock(t0, withSeconds).length * 6.2 + 24));
  const step = TIME_STEPS.find((s) => ticks(s) <= room(s < MINUTE));
  const label = (t, text, anchor) => {
    svg.append(el('line', { class: 'grid', x1: x(t), x2: x(t), y1: plot.y1, y2: plot.y1 + 4 }));
    svg.append(el('text', { class: 'axis-label time-label', x: x(t), y: plot.y1 + 17, 'text-anchor': anchor }, text));
  };
  if (step && ticks(step) >= 2) {
    for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
      const text = clock(t, step < MINUTE);
      const half = text.length * 3.1;  // about half its width at 11 px
      const anchor = x(t) - half < plot.x0 - LEFT / 2 ? 'start' : x(t) + half > width - 2 ? 'end' : 'middle';
      label(t, text, anchor);
    }
  } else {
    label(t0, clock(t0, true), 'start');
    label(t1, clock(t1, true), 'end');
  }

  // Searches: from the poor reading to the one that ended them, and the one under way.
  for (const h of history) {
    if (!h.after_search) continue;
    const a = x(h.after_search.started_at), b = x(h.at);
    svg.append(el('rect', { class: 'search-span', x: a, y: plot.y0, width: Math.max(2, b - a), height: plot.y1 - plot.y0 }));
  }
  if (search) {
    const a = x(search.started_at), b = x(now);
    svg.append(el('rect', { class: 'search-span current', x: a, y: plot.y0, width: Math.max(2, b - a),
      height: plot.y1 - plot.y0 }));
  }
  svg.append(el('line', { class: 'threshold', id: 'rssi-threshold', x1: plot.x0, x2: plot.x1,
    y1: y(threshold), y2: y(threshold) }));

  if (!history.length) {
    svg.append(el('text', { class: 'axis-label', x: plot.x0 + 10, y: plot.y0 + 16 }, 'no readings yet'));
    return;
  }
  // The trace breaks where a reading is missing.
  let segment = [];
  const flush = () => {
    if (segment.length > 1) svg.append(el('polyline', { class: 'trace', points: segment.join(' ') }));
    segment = [];
  };
  for (const h of history) {
    if (h.no_reading) flush();
    else segment.push(`${x(h.at).toFixed(1)},${y(h.value).toFixed(1)}`);
  }
  flush();
  for (const h of history.slice(-80)) {
    const when = clockTime(h.at);
    if (h.no_reading) {
      const mark = el('text', { class: 'no-reading', x: x(h.at), y: plot.y1 - 4, 'text-anchor': 'middle' }, '×');
      mark.append(el('title', {}, `no reading at ${when}`));
      svg.append(mark);
      continue;
    }
    const dot = el('circle', { class: h.after_search ? 'point after-search' : 'point', cx: x(h.at), cy: y(h.value),
      r: h.after_search ? 4.5 : 3 });
    dot.append(el('title', {}, `${h.value} dBm at ${when}${h.after_search ? ', after a coverage search' : ''}`));
    svg.append(dot);
  }
}
