// One way to write a time of day on the page, in the browser's locale: the lists, the
// notes and the chart's labels all say "2:59:35 PM" (or "14:59:35"), never "02:59:35 PM"
// beside it.
const withSeconds = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' });
const withoutSeconds = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });

export const clockTime = (ms) => (ms ? withSeconds.format(new Date(ms)) : '');
export const clockMinute = (ms) => (ms ? withoutSeconds.format(new Date(ms)) : '');
