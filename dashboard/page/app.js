'use strict';
// The live page: a snapshot, then changes, over one event stream. Every string that came from a
// device or a file goes in as text, never as markup.

const RETRY_AFTER_REFUSAL_MS = 5000;
const PHASE_TEXT = {
  waiting: 'waiting (power-cycle now)',
  comparing: 'comparing',
  programming: 'programming',
  verifying: 'verifying',
  resetting: 'resetting',
  idle: 'idle',
  gone: 'gone',
};

const tiles = new Map();  // port -> its tile
let source = null;
let retryTimer = null;
let clockOffset = 0;      // the browser's clock minus the station's

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function clockText(seconds) {
  const whole = Math.max(0, Math.round(seconds));
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

function ageText(iso) {
  if (!iso) return '';
  const seconds = Math.max(0, (Date.now() - clockOffset - Date.parse(iso)) / 1000);
  if (seconds < 60) return Math.floor(seconds) + ' s ago';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ago';
  return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min ago';
}

// Slots are port paths that share most of their text (/dev/serial/by-path/...-usb-0:1.3:1.0):
// each tile's large name is the part that differs, never cut inside a run of letters or digits.
function isWordChar(c) {
  return c !== undefined && /[A-Za-z0-9]/.test(c);
}

function shortNames(ports) {
  const names = new Map();
  const base = (port) => port.slice(port.lastIndexOf('/') + 1) || port;
  if (ports.length < 2) {
    for (const port of ports) names.set(port, base(port));
    return names;
  }
  const shortest = Math.min(...ports.map((port) => port.length));
  let prefix = 0;
  while (prefix < shortest && ports.every((port) => port[prefix] === ports[0][prefix])) prefix++;
  let suffix = 0;
  const last = (port, i) => port[port.length - 1 - i];
  while (suffix < shortest - prefix && ports.every((port) => last(port, suffix) === last(ports[0], suffix))) suffix++;
  for (const port of ports) {
    let start = prefix;
    let end = port.length - suffix;
    while (start > 0 && isWordChar(port[start - 1]) && (start === end || isWordChar(port[start]))) start--;
    while (end < port.length && isWordChar(port[end]) && (end === start || isWordChar(port[end - 1]))) end++;
    names.set(port, start < end ? port.slice(start, end) : base(port));
  }
  return names;
}

function relabel() {
  const names = shortNames([...tiles.keys()]);
  for (const [port, tile] of tiles) tile.querySelector('.name').textContent = names.get(port);
}

function makeTile(port) {
  const tile = element('div', 'tile');
  tile.dataset.port = port;
  const title = element('div', 'title');
  title.append(element('div', 'name'), element('div', 'usb'));
  tile.appendChild(title);
  for (const part of ['port', 'phase-line', 'detail', 'bar', 'result', 'message']) {
    const node = element('div', part);
    if (part === 'bar') node.appendChild(element('div'));
    if (part === 'phase-line') node.append(element('span', 'phase'), element('span', 'age'));
    tile.appendChild(node);
  }
  tile.querySelector('.port').textContent = port;
  return tile;
}

function placeTile(tile) {
  const container = document.getElementById('tiles');
  const port = tile.dataset.port;
  for (const other of container.children) {
    if (other.dataset.port > port) {
      container.insertBefore(tile, other);
      return;
    }
  }
  container.appendChild(tile);
}

function updateTile(slot) {
  let tile = tiles.get(slot.port);
  if (!tile) {
    tile = makeTile(slot.port);
    tiles.set(slot.port, tile);
    placeTile(tile);
    relabel();
  }
  const busy = slot.state === slot.phase && slot.phase !== 'idle' && slot.phase !== 'gone';
  tile.querySelector('.usb').textContent = slot.usb === '-' ? 'no USB serial' : 'USB serial ' + slot.usb;
  tile.querySelector('.phase').textContent = PHASE_TEXT[slot.phase] || slot.phase;
  let detail = '';
  if (slot.percent !== null) {
    detail = slot.percent + ' %';
    if (slot.rate_kib_s) detail += '  ' + slot.rate_kib_s.toFixed(0) + ' KiB/s';
    if (slot.seconds_left !== null) detail += '  ' + clockText(slot.seconds_left) + ' left';
  }
  tile.querySelector('.detail').textContent = detail;
  tile.querySelector('.bar').style.visibility = slot.percent !== null ? 'visible' : 'hidden';
  tile.querySelector('.bar > div').style.width = (slot.percent || 0) + '%';
  tile.querySelector('.result').textContent = slot.result ? 'last: ' + slot.result : 'no result yet';
  // The tile names its port already: its message goes without it (the title keeps it whole).
  const message = slot.result && !busy ? slot.message : '';
  tile.querySelector('.message').textContent = message.replace(slot.port + ': ', '');
  tile.querySelector('.message').title = message;
  // The age is the time since the last update ended: beside "programming" or "gone" it would read
  // as the time in that state.
  tile.dataset.ended = slot.phase === 'idle' ? slot.ended || '' : '';
  tile.querySelector('.age').textContent = ageText(tile.dataset.ended);
  tile.dataset.stamp = slot.stamp;
  tile.dataset.state = slot.state;
}

function removeTile(port) {
  const tile = tiles.get(port);
  if (tile) {
    tile.remove();
    tiles.delete(port);
    relabel();
  }
}

function setCounter(name, value, text) {
  const node = document.querySelector('[data-counter="' + name + '"]');
  node.dataset.value = value === null ? '' : String(value);
  node.textContent = text;
}

function updateShift(shift) {
  // A database's view covers the plant over a window, not one station's shift.
  const plant = Array.isArray(shift.stations);
  const title = plant ? 'VXT7 plant view' : 'VXT7 station';
  document.getElementById('title').textContent = title;
  document.title = title;
  document.getElementById('window-label').textContent = plant ? 'window from' : 'shift since';
  document.getElementById('since').textContent = new Date(shift.started).toLocaleString();
  setCounter('done', shift.done, String(shift.done));
  setCounter('failed', shift.failed_total, String(shift.failed_total));
  setCounter('interrupted', shift.interrupted, String(shift.interrupted));
  const yieldValue = shift.first_pass_yield;
  setCounter('first_pass_yield', yieldValue, yieldValue === null ? '-' : (yieldValue * 100).toFixed(1) + ' %');
  // As vxt7-flash stats counts it: units are USB serials, so updates without one are left out.
  const note = document.getElementById('yield-note');
  const unnamed = shift.without_serial || 0;
  note.hidden = unnamed === 0;
  note.textContent = unnamed === 0 ? '' : unnamed + (unnamed === 1 ? ' update' : ' updates') +
      ' without a USB serial';
  note.title = 'Units are USB serials, as vxt7-flash stats counts them: updates without one are left out.';
  setCounter('per_hour', shift.per_hour, shift.per_hour.toFixed(1));
  const median = shift.median_seconds;
  setCounter('median_seconds', median, median === null ? '-' : median.toFixed(1) + ' s');
  const breakdown = document.getElementById('failed-by-result');
  breakdown.replaceChildren();
  for (const [result, count] of Object.entries(shift.failed)) {
    breakdown.appendChild(element('div', null, result + ' ' + count));
  }
  document.getElementById('records-links').hidden = !shift.records;
  if (shift.stations) showStations(shift.stations);
  const body = document.getElementById('failures');
  body.replaceChildren();
  for (const failure of shift.failures) {
    const row = element('tr');
    row.appendChild(element('td', null, new Date(failure.time).toLocaleTimeString()));
    for (const key of ['port', 'usb', 'result', 'message']) {
      row.appendChild(element('td', null, failure[key]));
    }
    body.appendChild(row);
  }
}

// A database's view: no tiles, but each station's last record and counters.
function showStations(stations) {
  document.getElementById('stations-section').hidden = false;
  const body = document.getElementById('stations');
  body.replaceChildren();
  for (const station of stations) {
    const row = element('tr');
    row.dataset.station = station.station === null ? '' : String(station.station);
    const last = station.last || {};
    const yieldValue = station.first_pass_yield;
    const median = station.median_seconds;
    const texts = [station.station === null ? '(none)' : station.station,
                   last.started ? new Date(last.started).toLocaleString() : '-', last.port || '-', last.usb || '-',
                   last.result || '-', String(station.updates), String(station.done), String(station.failed),
                   yieldValue === null ? '-' : (yieldValue * 100).toFixed(1) + ' %',
                   median === null || median === undefined ? '-' : median.toFixed(1) + ' s', last.message || '-'];
    for (const text of texts) row.appendChild(element('td', null, text));
    body.appendChild(row);
  }
}

function applySnapshot(status) {
  clockOffset = Date.now() - Date.parse(status.now);
  const ports = new Set((status.slots || []).map((slot) => slot.port));
  for (const port of [...tiles.keys()]) {
    if (!ports.has(port)) removeTile(port);
  }
  for (const slot of status.slots || []) updateTile(slot);
  relabel();
  updateShift(status);
}

function showBanner(shown) {
  document.getElementById('banner').hidden = !shown;
}

function connect() {
  retryTimer = null;
  source = new EventSource('/events');
  source.addEventListener('snapshot', (event) => {
    showBanner(false);
    applySnapshot(JSON.parse(event.data));
  });
  source.addEventListener('slot', (event) => updateTile(JSON.parse(event.data)));
  source.addEventListener('removed', (event) => removeTile(JSON.parse(event.data).port));
  source.addEventListener('shift', (event) => updateShift(JSON.parse(event.data)));
  source.addEventListener('error', () => {
    showBanner(true);
    // A refused stream (503) is not retried by EventSource itself.
    if (source.readyState === EventSource.CLOSED && retryTimer === null) {
      source.close();
      retryTimer = setTimeout(connect, RETRY_AFTER_REFUSAL_MS);
    }
  });
}

setInterval(() => {
  for (const tile of tiles.values()) {
    tile.querySelector('.age').textContent = ageText(tile.dataset.ended);
  }
}, 1000);

connect();
