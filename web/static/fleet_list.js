// The fleet's robot list, built for thousands of robots: the server sorts, filters and
// pages it; the page draws only the rows in view (a fixed row height over a spacer as
// tall as the whole list), asks for the rows in view when the list scrolls or the fleet's
// summary says something changed, and applies an answer in one animation frame, touching
// only the rows whose content changed.
import { clockTime } from './time_format.js';

export const ROW_HEIGHT = 38;
const OVERSCAN = 20;  // rows above and below the view fetched with it, so that a scroll needs no request at once
const STATE_WORDS = { connected: 'connected', late: 'late', offline: 'offline', searching: 'searching', never: 'not heard' };

export class FleetList {
  // viewport: the scrolling element; list: the <ul> inside its spacer; api(path) answers JSON.
  constructor({ viewport, spacer, list, api, onSelect, onError }) {
    Object.assign(this, { viewport, spacer, list, api, onSelect, onError });
    this.query = { sort: 'address', order: 'asc', filter: '', state: '' };
    this.selected = null;
    this.rows = new Map();  // slot index -> <li>
    this.inFlight = false;
    this.again = false;
    this.frame = 0;
    this.matched = 0;
    this.total = 0;
    this.fetched = { first: 0, count: 0 };  // the rows the last answer covered
    this.viewport.addEventListener('scroll', () => this.scrolled(), { passive: true });
    this.list.addEventListener('click', (e) => {
      const button = e.target.closest('button[data-key]');
      if (button) this.select(button.dataset.key);
    });
  }

  setQuery(change) {
    Object.assign(this.query, change);
    this.viewport.scrollTop = 0;
    this.refresh();
  }

  select(key) {
    this.selected = key;
    for (const li of this.rows.values()) {
      const button = li.firstChild;
      button.setAttribute('aria-selected', String(button.dataset.key === key));
    }
    this.onSelect(key);
  }

  // A scroll asks the server only once the view nears the edge of the rows it has.
  scrolled() {
    const top = Math.floor(this.viewport.scrollTop / ROW_HEIGHT);
    const bottom = top + Math.ceil(this.viewport.clientHeight / ROW_HEIGHT);
    const { first, count } = this.fetched;
    const margin = OVERSCAN / 2;
    if (top - margin >= first || first === 0) {
      if (bottom + margin <= first + count || first + count >= this.matched) return;
    }
    this.refresh();
  }

  // Asks for the rows in view; one request at a time, and one more if asked meanwhile.
  refresh() {
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.inFlight = true;
    const first = Math.max(0, Math.floor(this.viewport.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const count = Math.ceil((this.viewport.clientHeight || 400) / ROW_HEIGHT) + 2 * OVERSCAN;
    const q = new URLSearchParams({ offset: first, limit: count, sort: this.query.sort, order: this.query.order });
    if (this.query.filter) q.set('filter', this.query.filter);
    if (this.query.state) q.set('state', this.query.state);
    this.api(`/api/robots?${q}`).then((page) => {
      cancelAnimationFrame(this.frame);
      this.frame = requestAnimationFrame(() => this.apply(first, page));
    }, (e) => this.onError(e)).finally(() => {
      this.inFlight = false;
      if (this.again) {
        this.again = false;
        this.refresh();
      }
    });
  }

  apply(first, page) {
    this.fetched = { first, count: page.robots.length };
    this.matched = page.matched;
    this.total = page.count;
    const height = `${page.matched * ROW_HEIGHT}px`;
    if (this.spacer.style.height !== height) this.spacer.style.height = height;
    const slots = page.robots.map((_, i) => first + i);
    // Rows that left the window are reused for the ones that came in: no DOM churn.
    const spare = [];
    for (const [slot, li] of this.rows) {
      if (slot < first || slot >= first + page.robots.length) {
        spare.push(li);
        this.rows.delete(slot);
      }
    }
    page.robots.forEach((robot, i) => {
      const slot = slots[i];
      let li = this.rows.get(slot);
      if (!li) {
        li = spare.pop() ?? this.newRow();
        li.style.transform = `translateY(${slot * ROW_HEIGHT}px)`;
        this.rows.set(slot, li);
      }
      this.fill(li.firstChild, robot);
    });
    for (const li of spare) li.remove();
  }

  newRow() {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.setAttribute('role', 'option');
    for (const part of ['name', 'key', 'badge', 'pending', 'heard']) {
      const span = document.createElement('span');
      span.className = `robot-${part}`;
      button.append(span);
    }
    li.append(button);
    this.list.append(li);
    return li;
  }

  // Writes a row only where its content changed.
  fill(button, r) {
    const heard = r.last_heard_at ? `heard ${clockTime(r.last_heard_at)}` : 'never heard';
    const sig = [r.key, r.name, r.state, r.pending, r.searching, heard, r.key === this.selected].join('|');
    if (button.dataset.sig === sig) return;
    button.dataset.sig = sig;
    button.dataset.key = r.key;
    button.dataset.state = r.state;
    button.dataset.connected = String(r.connected);
    button.setAttribute('aria-selected', String(r.key === this.selected));
    const [name, key, badge, pending, when] = button.children;
    name.textContent = r.name || '';
    key.textContent = r.key;
    badge.textContent = STATE_WORDS[r.state] ?? r.state;
    pending.textContent = r.pending ? `${r.pending} pending` : '';
    when.textContent = heard;
  }
}
