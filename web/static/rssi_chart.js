// Draws the RSSI history into an SVG: the readings over time and the coverage threshold.
const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 640, HEIGHT = 220, LEFT = 44, RIGHT = 12, TOP = 12, BOTTOM = 28;

function el(name, attrs, text) {
  const node = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

// history: [{value, at}] oldest first; threshold: dBm value marked across the chart.
export function drawRssiChart(svg, history, threshold) {
  svg.replaceChildren();
  const values = history.map((h) => h.value);
  let low = Math.min(threshold - 20, ...values), high = Math.max(threshold + 20, ...values);
  low = Math.floor(low / 10) * 10;
  high = Math.ceil(high / 10) * 10;
  const y = (v) => TOP + ((high - v) / (high - low)) * (HEIGHT - TOP - BOTTOM);
  const t0 = history.length ? history[0].at : 0;
  const t1 = history.length > 1 ? history[history.length - 1].at : t0 + 1;
  const x = (t) => LEFT + ((t - t0) / Math.max(1, t1 - t0)) * (WIDTH - LEFT - RIGHT);

  for (let v = low; v <= high; v += 10) {
    svg.append(el('line', { class: 'axis', x1: LEFT - 4, x2: LEFT, y1: y(v), y2: y(v) }));
    svg.append(el('text', { x: 4, y: y(v) + 4 }, `${v}`));
  }
  svg.append(el('line', { class: 'axis', x1: LEFT, x2: LEFT, y1: TOP, y2: HEIGHT - BOTTOM }));
  svg.append(el('line', { class: 'threshold', id: 'rssi-threshold', x1: LEFT, x2: WIDTH - RIGHT,
    y1: y(threshold), y2: y(threshold) }));
  svg.append(el('text', { class: 'threshold-label', x: WIDTH - RIGHT - 90, y: y(threshold) - 4 },
    `threshold ${threshold} dBm`));

  if (!history.length) {
    svg.append(el('text', { x: LEFT + 10, y: HEIGHT / 2 }, 'no readings yet'));
    return;
  }
  const points = history.map((h) => `${x(h.at).toFixed(1)},${y(h.value).toFixed(1)}`);
  svg.append(el('polyline', { class: 'trace', points: points.join(' ') }));
  for (const h of history.slice(-60)) {
    const dot = el('circle', { class: 'point', cx: x(h.at), cy: y(h.value), r: 3 });
    dot.append(el('title', {}, `${h.value} dBm at ${new Date(h.at).toLocaleTimeString()}`));
    svg.append(dot);
  }
  const start = new Date(t0).toLocaleTimeString(), end = new Date(history[history.length - 1].at).toLocaleTimeString();
  svg.append(el('text', { x: LEFT, y: HEIGHT - 8 }, start));
  svg.append(el('text', { x: WIDTH - RIGHT - 60, y: HEIGHT - 8 }, end));
}
