'use strict';
// The history and stats pages: one search (a USB serial, or the start of a firmware's SHA-256),
// answered by /api/history or /api/stats. Every value from the database goes in as text.

const STATS = location.pathname === '/stats';
const params = new URLSearchParams(location.search);

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '-' : String(text);
  row.appendChild(td);
}

function heading(names) {
  const row = document.createElement('tr');
  for (const name of names) {
    const th = document.createElement('th');
    th.textContent = name;
    row.appendChild(th);
  }
  document.getElementById('head').replaceChildren(row);
}

function localTime(iso) {
  const parsed = Date.parse(iso);
  return isNaN(parsed) ? iso : new Date(parsed).toLocaleString();
}

function field(object, ...keys) {
  let value = object;
  for (const key of keys) {
    if (value === null || typeof value !== 'object') return null;
    value = value[key];
  }
  return value === undefined ? null : value;
}

function showHistory(answer) {
  heading(['time', 'station', 'port', 'serial', 'result', 'seconds', 'firmware']);
  const rows = document.getElementById('rows');
  rows.replaceChildren();
  for (const record of answer.records) {
    const row = document.createElement('tr');
    row.dataset.result = String(field(record, 'result'));
    cell(row, localTime(field(record, 'started')));
    cell(row, field(record, 'station'));
    cell(row, field(record, 'port'));
    cell(row, field(record, 'usb', 'serial'));
    cell(row, field(record, 'result'));
    const seconds = field(record, 'seconds', 'total');
    cell(row, typeof seconds === 'number' ? seconds.toFixed(1) : null);
    const sha = field(record, 'firmware', 'sha256');
    cell(row, typeof sha === 'string' ? sha.slice(0, 16) : null);
    rows.appendChild(row);
  }
}

function showStats(answer) {
  heading([answer.by, 'updates', 'done', 'failed', 'first-pass yield', 'median s', 'p95 s']);
  const rows = document.getElementById('rows');
  rows.replaceChildren();
  for (const group of answer.groups) {
    const row = document.createElement('tr');
    cell(row, group.group === null ? '(none)' : group.group);
    cell(row, group.updates);
    cell(row, group.done);
    const failed = Object.entries(group.failed || {}).map(([result, count]) => result + ' ' + count).join(', ');
    cell(row, failed || '0');
    cell(row, typeof group.first_pass_yield === 'number' ? (group.first_pass_yield * 100).toFixed(1) + ' %' : null);
    cell(row, typeof group.median_s === 'number' ? group.median_s.toFixed(1) : null);
    cell(row, typeof group.p95_s === 'number' ? group.p95_s.toFixed(1) : null);
    rows.appendChild(row);
  }
}

async function load() {
  const error = document.getElementById('error');
  const response = await fetch((STATS ? '/api/stats' : '/api/history') + location.search);
  const text = await response.text();
  if (!response.ok) {
    error.textContent = text.trim();
    error.hidden = false;
    return;
  }
  error.hidden = true;
  const answer = JSON.parse(text);
  if (STATS) showStats(answer); else showHistory(answer);
  document.body.dataset.loaded = 'yes';
}

document.getElementById('title').textContent = STATS ? 'Stats' : 'History';
document.getElementById('by-label').hidden = !STATS;
document.getElementById('serial').value = params.get('serial') || '';
document.getElementById('firmware').value = params.get('firmware') || '';
if (params.get('by')) document.getElementById('by').value = params.get('by');
document.getElementById('search').addEventListener('submit', (event) => {
  event.preventDefault();
  const query = new URLSearchParams();
  for (const name of ['serial', 'firmware']) {
    const value = document.getElementById(name).value.trim();
    if (value) query.set(name, value);
  }
  if (STATS) query.set('by', document.getElementById('by').value);
  location.search = query.toString();
});
load().catch((problem) => {
  const error = document.getElementById('error');
  error.textContent = 'cannot reach the station: ' + problem;
  error.hidden = false;
});
