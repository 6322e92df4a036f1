// The studio page: palette, canvas, transport, monitor, renders and the error console.
import 'drawflow/dist/drawflow.min.css';
import 'uplot/dist/uPlot.min.css';
import './style.css';
import uPlot from 'uplot';
import { EngineLink } from './engine_link.js';
import { PatchEditor } from './patch.js';
import { spectrum, strongestFrequency, rmsOf, decibels, describeFigures } from './analysis.js';

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get('token') ?? '';
const link = new EngineLink(token);
let patch = null;
let running = false;
let armed = null; // the palette entry to place with the next click on the canvas
const helpTexts = new Map();

function report(text, where = '') {
  const item = document.createElement('li');
  item.textContent = where ? `${where}: ${text}` : text;
  $('console').prepend(item);
  while ($('console').children.length > 200) $('console').lastChild.remove();
}

function status(text) {
  $('status').textContent = text;
}

// The engine has ended (it crashed, or was ended): the studio can start a new one, into which
// the patch on the canvas is loaded again.
function engineEnded(e) {
  if (!/the engine has ended/.test(e.message)) return false;
  running = false;
  status('the engine has ended');
  $('restart').hidden = false;
  return true;
}

async function restartEngine() {
  const text = patch.save();
  await link.request({ op: 'restart' });
  $('restart').hidden = true;
  await patch.load(text);
  status('the engine was restarted; the patch is loaded');
}

// ---- palette --------------------------------------------------------------------------------

function showPalette(objects) {
  const list = $('objects');
  list.replaceChildren();
  for (const object of objects) {
    helpTexts.set(object.name, object.help.replace(/\f/g, '\n'));
    const item = document.createElement('li');
    item.textContent = object.name;
    item.dataset.name = object.name;
    item.dataset.help = object.help.replace(/\f/g, '\n');
    item.title = item.dataset.help;
    item.draggable = true;
    item.addEventListener('click', () => {
      for (const other of list.querySelectorAll('.armed')) other.classList.remove('armed');
      item.classList.add('armed');
      armed = object.name;
      $('help').textContent = `${object.name}: click on the canvas to place it.\n\n${item.dataset.help}`;
    });
    item.addEventListener('dragstart', (e) => e.dataTransfer.setData('text/vek-object', object.name));
    list.appendChild(item);
  }
  $('search').addEventListener('input', () => {
    const words = $('search').value.toLowerCase().split(/\s+/).filter(Boolean);
    for (const item of list.children) {
      const text = `${item.dataset.name} ${item.dataset.help}`.toLowerCase();
      item.hidden = !words.every((w) => text.includes(w));
    }
  });
}

function canvasEvents() {
  const canvas = $('canvas');
  canvas.addEventListener('click', (e) => {
    if (!armed || e.target.closest('.drawflow-node')) return;
    const at = patch.canvasPoint(e.clientX, e.clientY);
    const name = armed;
    armed = null;
    for (const item of $('objects').querySelectorAll('.armed')) item.classList.remove('armed');
    patch.place(name, at);
  });
  canvas.addEventListener('dragover', (e) => e.preventDefault());
  canvas.addEventListener('drop', (e) => {
    const name = e.dataTransfer.getData('text/vek-object');
    if (!name) return;
    e.preventDefault();
    patch.place(name, patch.canvasPoint(e.clientX, e.clientY));
  });
}

// ---- transport ------------------------------------------------------------------------------

async function loadDevices() {
  const answer = await link.request({ op: 'devices' });
  const select = $('device');
  select.replaceChildren();
  let inOutputs = false;
  for (const line of answer.text.split('\n')) {
    if (line.startsWith('Output ports')) { inOutputs = true; continue; }
    if (line.startsWith('Input ports')) inOutputs = false;
    const m = inOutputs && line.match(/^\s+(\d+)\s+(.*)$/);
    if (!m) continue;
    const option = document.createElement('option');
    option.value = m[1];
    option.textContent = `${m[1]}: ${m[2].replace(/\s{2,}/g, ' · ')}`;
    const rate = m[2].match(/rates (\d+)/);
    if (rate) option.dataset.rate = rate[1];
    select.appendChild(option);
  }
}

async function start() {
  const option = $('device').selectedOptions[0];
  await patch.chain;
  for (const node of patch.nodes.values()) {
    if (node.name !== 'audioOut' || !option) continue;
    const reply = await link.ask(`${node.engineId},text:setport ${option.value}`);
    if (reply.startsWith('_')) report(reply.slice(1), patch.label(node));
  }
  if (option?.dataset.rate) await link.ask(`_setsamplerate ${option.dataset.rate}`);
  const reply = await link.ask('_open');
  if (reply === 'ok') {
    running = true;
    status('playing');
  } else {
    report(reply.replace(/^_/, ''), '_open');
  }
}

async function stop() {
  await link.ask('_close');
  running = false;
  status('stopped');
}

// ---- plots ----------------------------------------------------------------------------------

function makePlot(target, title, xLabel, yRange, logX = false) {
  const width = target.clientWidth || 320;
  // Spectra run from 20 Hz to 20 kHz on a logarithmic axis.
  const x = logX ? { time: false, distr: 3, range: () => [20, 20000] } : { time: false };
  return new uPlot({
    title, width, height: 130,
    scales: { x, y: { range: yRange } },
    axes: [{ label: xLabel, size: 30 }, { size: 44, space: 12 }],
    series: [{}, { stroke: '#2a7', width: 1 }],
    legend: { show: false },
  }, [[0, 1], [0, 0]], target);
}

function makeEnvelopePlot(target) {
  return new uPlot({
    title: 'Rendered waveform', width: target.clientWidth || 320, height: 130,
    scales: { x: { time: false }, y: { range: [-1.05, 1.05] } },
    axes: [{ label: 's', size: 30 }, { size: 44, space: 12 }],
    series: [{}, { stroke: '#27a', width: 1 }, { stroke: '#27a', width: 1 }],
    legend: { show: false },
  }, [[0, 1], [0, 0], [0, 0]], target);
}

const plots = {};

function drawSpectrum(plot, bands) {
  if (bands.size) plot.setData([bands.freqs, bands.db]);
}

// A steady picture: the scope starts at a rising zero crossing.
function triggered(samples, length) {
  let start = Math.max(0, samples.length - length * 2);
  for (let i = start + 1; i < samples.length - length; i++) {
    if (samples[i - 1] < 0 && samples[i] >= 0) { start = i; break; }
  }
  return samples.slice(start, start + length);
}

function showMeters(answer) {
  const meters = $('meters');
  const channels = answer.peak.length;
  while (meters.children.length < channels) {
    const meter = document.createElement('div');
    meter.className = 'meter';
    meter.innerHTML = '<div class="bar"></div><span class="reading"></span>';
    meters.appendChild(meter);
  }
  while (meters.children.length > channels) meters.lastChild.remove();
  answer.peak.forEach((peak, c) => {
    const meter = meters.children[c];
    meter.id = `meter-${c + 1}`;
    const db = decibels(answer.rms[c]);
    const fill = Number.isFinite(db) ? Math.max(0, Math.min(1, (db + 60) / 60)) : 0;
    meter.querySelector('.bar').style.width = `${(fill * 100).toFixed(1)}%`;
    meter.dataset.rmsDb = Number.isFinite(db) ? db.toFixed(2) : '-inf';
    meter.dataset.peak = peak.toFixed(4);
    meter.querySelector('.reading').textContent =
      `ch ${c + 1}: ${Number.isFinite(db) ? db.toFixed(1) : '-∞'} dB RMS, peak ${peak.toFixed(3)}`;
  });
}

async function monitorOnce() {
  const answer = await link.request({ op: 'monitor' });
  $('monitor-state').textContent = !answer.server ? '(no JACK server: meters need one)'
    : answer.connected ? `(${answer.sources.join(', ')})` : '(not playing through JACK)';
  showMeters(answer);
  if (!answer.connected || !answer.rate) return;
  const samples = answer.recent;
  plots.scope.setData([triggered(samples, 1024).map((_, i) => i / answer.rate * 1000), triggered(samples, 1024)]);
  const bands = spectrum(samples, answer.rate);
  drawSpectrum(plots.spectrum, bands);
  const figures = $('live-figures');
  const frequency = strongestFrequency(bands);
  const rms = rmsOf(samples.slice(-4096));
  figures.textContent = `live: ${describeFigures(frequency, rms)}`;
  figures.dataset.frequency = Number.isFinite(frequency) ? frequency.toFixed(2) : '';
  figures.dataset.rmsDb = rms > 0 ? decibels(rms).toFixed(3) : '';
}

// ---- render ---------------------------------------------------------------------------------

async function render() {
  await patch.chain;
  const seconds = Number($('render-seconds').value) || 2;
  status('rendering');
  const answer = await link.request({ op: 'render', patch: patch.save(), seconds });
  status(running ? 'playing' : 'stopped');
  $('render-output').textContent = answer.output.trim();
  $('render-output').classList.toggle('refused', answer.code !== 0);
  if (answer.code !== 0) {
    report(answer.output.trim(), 'render');
    return;
  }
  const times = answer.low.map((_, i) => (i * answer.frames) / answer.low.length / answer.rate);
  plots.renderWave.setData([times, answer.low, answer.high]);
  const bands = spectrum(answer.head, answer.rate);
  drawSpectrum(plots.renderSpectrum, bands);
  const frequency = strongestFrequency(bands);
  const figures = $('render-figures');
  figures.textContent = `render: ${describeFigures(frequency, answer.rms[0])}`;
  figures.dataset.frequency = Number.isFinite(frequency) ? frequency.toFixed(2) : '';
  figures.dataset.rmsDb = answer.rms[0] > 0 ? decibels(answer.rms[0]).toFixed(3) : '';
  const download = $('render-download');
  download.href = `render.wav?token=${encodeURIComponent(token)}&t=${Date.now()}`;
  download.hidden = false;
}

// ---- save and load --------------------------------------------------------------------------

async function save() {
  await patch.chain;
  const blob = new Blob([patch.save()], { type: 'text/plain' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'patch.vek';
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

// ---- polling --------------------------------------------------------------------------------

// The editor's polls, as an editor makes them: values for widgets, errors from the engine's
// threads, the figures while playing, and the monitor.
async function poll() {
  let tick = 0;
  for (;;) {
    try {
      await patch.chain;
      const updates = await link.ask('_getkouts');
      if (updates) patch.applyUpdates(updates);
      if (tick % 3 === 0) {
        for (let i = 0; i < 16; i++) {
          const error = await link.ask('_geterror');
          if (!error) break;
          const comma = error.lastIndexOf(',');
          const id = Number(error.slice(comma + 1));
          const node = patch.nodeByEngineId(id);
          const text = error.slice(0, comma);
          if (node) patch.showRefusal(text, node); else report(text, id >= 0 ? `#${id}` : '');
        }
      }
      if (running && tick % 10 === 0) $('stats').textContent = await link.ask('_xdstats');
      await monitorOnce();
    } catch (e) {
      if (!engineEnded(e)) status(e.message);
      if (link.closed) return;
    }
    tick++;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function main() {
  try {
    await link.open();
  } catch (e) {
    status(e.message);
    return;
  }
  patch = new PatchEditor($('canvas'), link, report, (name) => helpTexts.get(name) ?? '');
  canvasEvents();
  plots.scope = makePlot($('scope'), 'Scope (channel 1)', 'ms', [-1.05, 1.05]);
  plots.spectrum = makePlot($('spectrum'), 'Spectrum (channel 1)', 'Hz', [-120, 0], true);
  plots.renderWave = makeEnvelopePlot($('render-wave'));
  plots.renderSpectrum = makePlot($('render-spectrum'), 'Rendered spectrum', 'Hz', [-120, 0], true);
  $('start').addEventListener('click', () => start().catch((e) => report(e.message)));
  $('stop').addEventListener('click', () => stop().catch((e) => report(e.message)));
  $('restart').addEventListener('click', () => restartEngine().catch((e) => report(e.message)));
  $('render').addEventListener('click', () => render().catch((e) => report(e.message)));
  $('save').addEventListener('click', () => save().catch((e) => report(e.message)));
  $('new').addEventListener('click', () => patch.clear());
  $('load').addEventListener('change', async () => {
    const file = $('load').files[0];
    // A load ends with "_loadoff", which puts back the default sample rate and so stops the
    // engine: it is stopped first, and started again by the user.
    if (file && running) await stop();
    if (file) await patch.load(await file.text());
    $('load').value = '';
  });
  status('loading the palette');
  loadDevices().catch((e) => report(e.message));
  const catalog = await link.request({ op: 'catalog' });
  showPalette(catalog.objects);
  status(catalog.objects.length ? `${catalog.objects.length} objects` : 'the engine listed no objects');
  document.body.dataset.ready = 'true';
  poll();
}

main();
