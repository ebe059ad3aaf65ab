// The project's page: renders the figures of the JSON endpoints and renders
// them again every few seconds. Texts from the database reach the page only
// through text(), as text nodes: the database is written by every machine of
// the project, so nothing in it may become markup.
'use strict';

const REFRESH_MS = 5000;
const SVG = 'http://www.w3.org/2000/svg';
const STATE_COLOURS = { completed: '#2f8f5b', indexing: '#3a6fd8', pausing: '#1b9aaa', idle: '#a0522d',
                        notIndexed: '#b8c0cc', failed: '#c8423b', aborted: '#e08a1e', offline: '#7b4fb3' };
const STATE_ORDER = Object.keys(STATE_COLOURS);
const STATE_LABELS = { notIndexed: 'not yet indexed' };
const SERIES_COLOURS = ['#3a6fd8', '#2f8f5b', '#c8423b', '#e08a1e', '#7b4fb3', '#1b9aaa', '#a0522d', '#5b6575'];

function text(value) {
  return document.createTextNode(value === null || value === undefined ? '' : String(value));
}

// An element with attributes (our own constant names and values, or
// numbers) and children (nodes, or values that become text).
function el(tag, attributes, ...children) {
  const node = tag.startsWith('svg:') ? document.createElementNS(SVG, tag.slice(4)) : document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children) node.append(child instanceof Node ? child : text(child));
  return node;
}

function fill(id, ...children) {
  const node = document.getElementById(id);
  node.replaceChildren(...children);
  return node;
}

// A table cell; its label heads it where a narrow screen shows rows as cards.
function cell(label, value, kind) {
  return el('td', kind ? { 'data-label': label, class: kind } : { 'data-label': label }, value);
}

function emptyRow(columns, message) {
  return el('tr', { class: 'empty' }, el('td', { colspan: columns }, message));
}

// The API gives UTC times in ISO 8601; the page shows them in the browser's
// own time zone, named, so that every time on it is read the same way.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  hour12: false, timeZoneName: 'short' });

function shortTime(time) {
  if (!time) return 'never';
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? String(time) : TIME_FORMAT.format(date);
}

function zoneName() {
  const offset = -new Date().getTimezoneOffset();
  const hours = String(Math.floor(Math.abs(offset) / 60)).padStart(2, '0');
  const minutes = String(Math.abs(offset) % 60).padStart(2, '0');
  return (Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time') +
         ' (UTC' + (offset < 0 ? '-' : '+') + hours + ':' + minutes + ')';
}

function duration(seconds) {
  if (seconds === null || seconds === undefined) return 'unknown';
  seconds = Math.max(0, Math.round(seconds));
  if (seconds < 60) return seconds + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
  const hours = Math.floor(seconds / 3600);
  if (hours < 48) return hours + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
  return Math.floor(hours / 24) + ' days ' + (hours % 24) + ' h';
}

function bytes(count) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let unit = 0;
  while (count >= 1024 && unit < units.length - 1) { count /= 1024; unit++; }
  return (unit ? count.toFixed(1) : count) + ' ' + units[unit];
}

// Colours go through the style object: the page's policy refuses style attributes.
function coloured(node, property, colour) {
  if (colour) node.style.setProperty(property, colour);
  return node;
}

function figure(name, label, value, colour) {
  return coloured(el('div', {}, el('dt', {}, label), el('dd', { 'data-figure': name }, value)),
                  'border-left-color', colour);
}

// State names come from the database: look them up as own keys only.
function known(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function stateColour(state) {
  return known(STATE_COLOURS, state) || '#8a94a3';
}

function stateLabel(state) {
  return known(STATE_LABELS, state) || state;
}

function orderedStates(states) {
  const names = Object.keys(states || {});
  names.sort((a, b) => (STATE_ORDER.indexOf(a) + 1 || 99) - (STATE_ORDER.indexOf(b) + 1 || 99));
  return names;
}

function renderOverview(status) {
  document.getElementById('database').replaceChildren(text(status.database));
  const states = status.masterClipStates || {};
  const total = status.masterClips.all;
  const width = 600;
  const bar = el('svg:svg', { viewBox: '0 0 ' + width + ' 28', role: 'img', 'aria-label': 'master clips by state' });
  let x = 0;
  for (const state of orderedStates(states)) {
    const share = total > 0 ? states[state] / total * width : 0;
    if (share <= 0) continue;
    bar.append(el('svg:rect', { x: x, y: 0, width: share, height: 28, fill: stateColour(state), 'data-state': state },
                  el('svg:title', {}, stateLabel(state) + ': ' + states[state])));
    x += share;
  }
  if (x === 0) bar.append(el('svg:rect', { x: 0, y: 0, width: width, height: 28, fill: '#d8dde5' }));
  fill('overview-bar', bar);
  const figures = [figure('masterClips', 'master clips', total)];
  for (const state of ['completed', 'notIndexed', 'failed', 'aborted', 'offline', 'indexing'])
    figures.push(figure(state, stateLabel(state), known(states, state) || 0, stateColour(state)));
  for (const state of orderedStates(states))
    if (!['completed', 'notIndexed', 'failed', 'aborted', 'offline', 'indexing'].includes(state))
      figures.push(figure(state, state, states[state], stateColour(state)));
  figures.push(figure('binsWithWorkLeft', 'bins with work left', status.binsWithWorkLeft.length),
               figure('queuedPatFiles', 'queued .pat files', status.queuedPatFiles.length),
               figure('bins', 'bins', status.bins), figure('scriptBins', 'script bins', status.scriptBins),
               figure('mobs', 'mobs', status.mobs), figure('databaseBytes', 'database size', bytes(status.databaseBytes)),
               figure('schemaVersion', 'schema version', status.schemaVersion),
               figure('workQueueIndex', 'work-queue index', status.workQueueIndex ? 'present' : 'missing'),
               figure('plannerStatistics', 'planner statistics', status.plannerStatistics ? 'present' : 'missing'));
  fill('overview-figures', ...figures);
  const left = status.binsWithWorkLeft.map((name) => el('li', {}, name));
  fill('bins-left', ...(left.length ? left : [el('li', { class: 'empty' }, 'none')]));
}

const SERVICE_STATE_LABELS = { working: 'working', idle: 'idle', gone: 'gone (its claim is stale)' };

function renderServices(services) {
  const rows = services.map((row) => el('tr', { class: 'service' },
    cell('Host', row.host), cell('Indexer', row.indexer),
    cell('State', known(SERVICE_STATE_LABELS, row.state) || row.state, 'state-' + row.state),
    cell('Holding now', row.holding ? el('span', {}, el('span', { class: 'id' }, row.holding.smpteid), ' ', row.holding.name)
                                 : '—'),
    // From when the claim began: its heartbeat moves the log entry's start on.
    cell('Running for', row.holding ? duration(row.holding.runningSeconds ?? row.holding.seconds) : '', 'number'),
    cell('Per minute', row.perMinute, 'number'),
    cell('Last hour', row.completedLastHour, 'number'), cell('Completed', row.completed, 'number'),
    cell('Last seen', row.lastSeen ? shortTime(row.lastSeen) + ' (' + duration(row.secondsSinceSeen) + ' ago)'
                                   : 'never')));
  fill('service-rows', ...(rows.length ? rows : [emptyRow(9, 'no indexer has registered yet')]));
}

function renderProgress(progress) {
  const width = 600, height = 220, left = 40, right = 10, top = 10, bottom = 30;
  const intervals = progress.series.length ? progress.series[0].counts.length : 1;
  let highest = 1;
  for (const line of progress.series) highest = Math.max(highest, ...line.counts);
  const xAt = (i) => left + i / intervals * (width - left - right);
  const yAt = (count) => top + (1 - count / highest) * (height - top - bottom);
  const chart = el('svg:svg', { viewBox: '0 0 ' + width + ' ' + height, role: 'img',
                                'aria-label': 'completed master clips per interval' });
  chart.append(el('svg:line', { x1: left, y1: yAt(0), x2: width - right, y2: yAt(0), stroke: '#8a94a3' }),
               el('svg:line', { x1: left, y1: top, x2: left, y2: yAt(0), stroke: '#8a94a3' }),
               el('svg:text', { x: left - 4, y: top + 8, 'text-anchor': 'end' }, highest),
               el('svg:text', { x: left - 4, y: yAt(0), 'text-anchor': 'end' }, 0),
               el('svg:text', { x: left, y: height - 8 }, shortTime(progress.from)),
               el('svg:text', { x: width - right, y: height - 8, 'text-anchor': 'end' }, shortTime(progress.to)));
  const legend = [];
  progress.series.forEach((line, n) => {
    const colour = SERIES_COLOURS[n % SERIES_COLOURS.length];
    // A step per interval: its count holds from its start to its end.
    const points = line.counts.map((count, i) => [i, i + 1].map((at) => xAt(at).toFixed(1) + ',' +
                                                                     yAt(count).toFixed(1)).join(' ')).join(' ');
    chart.append(el('svg:polyline', { class: 'series', points: points, fill: 'none', stroke: colour,
                                      'stroke-width': 2 }, el('svg:title', {}, line.indexer)));
    legend.push(el('span', {}, coloured(el('span', { class: 'swatch' }), 'background', colour), line.indexer));
  });
  if (!progress.series.length)
    chart.append(el('svg:text', { x: width / 2, y: height / 2, 'text-anchor': 'middle' }, 'no clip completed in this window'));
  fill('progress-chart', chart, el('div', { class: 'legend' }, ...legend));
  fill('progress-figures',
       figure('completedInWindow', 'completed in the window', progress.completedInWindow),
       figure('perHour', 'clips per hour', progress.perHour),
       figure('remaining', 'clips left', progress.remaining),
       figure('secondsLeft', 'time left', progress.secondsLeft === null ? 'unknown' : duration(progress.secondsLeft)),
       figure('intervalSeconds', 'one interval', duration(progress.intervalSeconds)));
}

// Which page of the failures, filtered how: kept in the address's fragment
// (#offset=20&status=failed&indexer=host/name), so that a view can be
// bookmarked or sent.
const FAILURES_PAGE = 20;

function failureFilter() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const offset = Math.max(0, Math.floor(Number(fragment.get('offset')) || 0));
  return { offset, status: fragment.get('status') || '', indexer: fragment.get('indexer') || '' };
}

function setFailureFilter(filter) {
  const fragment = new URLSearchParams();
  if (filter.offset) fragment.set('offset', filter.offset);
  if (filter.status) fragment.set('status', filter.status);
  if (filter.indexer) fragment.set('indexer', filter.indexer);
  location.hash = fragment.toString();
}

function failuresPath() {
  const filter = failureFilter();
  const query = new URLSearchParams({ limit: FAILURES_PAGE, offset: filter.offset });
  if (filter.status) query.set('status', filter.status);
  if (filter.indexer) query.set('indexer', filter.indexer);
  return 'api/failures?' + query.toString();
}

// What the service noted: its sentence, the engine's exit status, and the
// last lines of its stderr folded away (the engine's text, as text only).
function failureReason(clip) {
  const node = el('span', { class: 'reason' });
  const said = (clip.reason || '') + (clip.exitStatus === null || clip.exitStatus === undefined
                                        ? '' : ' (exit status ' + clip.exitStatus + ')');
  node.append(text(said.trim() || '—'));
  if (clip.stderr)
    node.append(el('details', { class: 'stderr' }, el('summary', {}, 'stderr'), el('pre', {}, clip.stderr)));
  return node;
}

function renderFailures(failures) {
  const clips = failures.clips.map((clip) => el('tr', { class: 'failed-clip' },
    cell('Status', clip.status), cell('SMPTE id', clip.smpteid, 'id'), cell('Name', clip.name),
    cell('Bins', clip.bins.join(', ')), cell('Indexer', clip.indexer), cell('Time', shortTime(clip.time)),
    cell('Reason', failureReason(clip))));
  fill('failed-clips', ...(clips.length ? clips : [emptyRow(7, 'no failed, aborted or offline master clip')]));
  const filter = failureFilter();
  const total = failures.clipCount === undefined ? clips.length : failures.clipCount;
  fill('failures-page', total ? 'master clips ' + Math.min(filter.offset + 1, total) + '–' +
                                Math.min(filter.offset + clips.length, total) + ' of ' + total : 'none');
  document.getElementById('failures-previous').disabled = filter.offset === 0;
  document.getElementById('failures-next').disabled = filter.offset + FAILURES_PAGE >= total;
  const bins = failures.bins.map((bin) => el('tr', { class: 'failed-bin' },
    cell('Status', bin.status), cell('Bin', bin.name), cell('Indexer', bin.indexer), cell('Time', shortTime(bin.time))));
  fill('failed-bins', ...(bins.length ? bins : [emptyRow(4, 'no bin failed')]));
}

// The snippet marks each match with [ and ].
function renderSnippet(snippet) {
  const node = el('span', { class: 'snippet' });
  String(snippet).split(/(\[[^\]]*\])/).forEach((piece) => {
    node.append(piece.startsWith('[') && piece.endsWith(']') ? el('mark', {}, piece.slice(1, -1)) : text(piece));
  });
  return node;
}

function renderSearch(query, hits) {
  fill('search-state', hits.length ? hits.length + ' script bins match, best first' : 'no script bin matches');
  fill('search-results', ...hits.map((hit) => el('li', { class: 'hit' },
    el('strong', {}, hit.bin), ' ', el('span', { class: 'score' }, '(score ' + hit.score.toFixed(3) + ')'),
    el('br', {}), renderSnippet(hit.snippet))));
}

function showState(message, kind) {
  const node = fill('state', message);
  node.className = kind || '';
}

function renderAll(snapshot) {
  renderOverview(snapshot.status);
  renderServices(snapshot.services);
  renderProgress(snapshot.progress);
  renderFailures(snapshot.failures);
}

// The figures of a view are the last read while the database is locked.
let staleSince = null;

class ServerError extends Error {
  constructor(message, waiting) { super(message); this.waiting = waiting; }
}

async function getJson(path) {
  const response = await fetch(path, { cache: 'no-store' });
  let body = null;
  try { body = await response.json(); } catch (error) { body = null; }
  if (!response.ok)
    throw new ServerError((body && body.error) || ('the server answered ' + response.status),
                          Boolean(body && body.waiting));
  if (response.headers.get('Kestrix-Stale')) staleSince = response.headers.get('Kestrix-Read-At');
  return body;
}

function progressPath() {
  const hours = document.getElementById('progress-window').value;
  return 'api/progress' + (hours ? '?hours=' + encodeURIComponent(hours) : '');
}

let refreshTimer = null;

async function refresh() {
  clearTimeout(refreshTimer);
  try {
    staleSince = null;
    const [status, services, progress, failures] = await Promise.all(
      [getJson('api/status'), getJson('api/services'), getJson(progressPath()), getJson(failuresPath())]);
    renderAll({ status, services, progress, failures });
    if (staleSince)
      showState('waiting for the database: figures as read at ' + shortTime(staleSince), 'waiting');
    else
      showState('updated ' + shortTime(new Date().toISOString()) + ', every ' + REFRESH_MS / 1000 + ' s');
  } catch (error) {
    if (error.waiting) showState('waiting for the database: ' + error.message, 'waiting');
    else showState('cannot update: ' + error.message, 'failed');
  }
  refreshTimer = setTimeout(refresh, REFRESH_MS);
}

async function search(event) {
  event.preventDefault();
  const query = document.getElementById('search-query').value;
  fill('search-state', 'searching…');
  try {
    renderSearch(query, await getJson('api/search?q=' + encodeURIComponent(query)));
  } catch (error) {
    fill('search-state', error.waiting ? 'waiting for the database: ' + error.message : error.message);
    fill('search-results');
  }
}

function startFailureControls() {
  const filter = failureFilter();
  document.getElementById('failures-status').value = filter.status;
  document.getElementById('failures-indexer').value = filter.indexer;
  document.getElementById('failures-form').addEventListener('submit', (event) => {
    event.preventDefault();
    setFailureFilter({ offset: 0, status: document.getElementById('failures-status').value,
                       indexer: document.getElementById('failures-indexer').value.trim() });
  });
  document.getElementById('failures-previous').addEventListener('click', () => {
    const now = failureFilter();
    setFailureFilter({ ...now, offset: Math.max(0, now.offset - FAILURES_PAGE) });
  });
  document.getElementById('failures-next').addEventListener('click', () => {
    const now = failureFilter();
    setFailureFilter({ ...now, offset: now.offset + FAILURES_PAGE });
  });
  window.addEventListener('hashchange', refresh);
}

function start() {
  fill('time-zone', 'Times in ' + zoneName());
  const snapshot = document.getElementById('kestrix-snapshot');
  if (snapshot) {
    const data = JSON.parse(snapshot.textContent);
    renderAll(data);
    showState('written ' + shortTime(data.written) + ' by kestrix report');
    document.getElementById('progress-form').hidden = true;
    document.getElementById('search-form').hidden = true;
    document.getElementById('failures-form').hidden = true;
    fill('search-state', 'The search needs the live page of kestrix serve.');
    return;
  }
  document.getElementById('progress-window').addEventListener('change', refresh);
  startFailureControls();
  document.getElementById('search-form').addEventListener('submit', search);
  refresh();
}

start();
