// vek-studio in Debian's Chromium, driven through playwright-core by what a user does: build a
// patch by clicking and dragging, play it on a JACK dummy server, work its widgets, save it,
// render it with vek-engine --render and compare with what played; and the refusals of
// requests without the token or from another origin.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const buildDir = process.env.VEK_BUILD_DIR || path.resolve(__dirname, '../../build');
const artifacts = path.join(buildDir, 'studio-test-artifacts');
const jackName = `vek-studio-test-${process.pid}`;
const env = { ...process.env, JACK_DEFAULT_SERVER: jackName, JACK_NO_START_SERVER: '1' };
let jackd, jackError, studio, browser, studioUrl;

// The tests that listen to what plays need the JACK server; the others run without it.
function requireJack() {
  if (jackError) throw jackError;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function findChromium() {
  if (process.env.VEK_CHROMIUM) return process.env.VEK_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH (set VEK_CHROMIUM)');
}

async function startJack() {
  // A busy machine can keep a server from starting (JACK's registry holds eight): a few tries.
  const log = path.join(artifacts, 'jackd.log');
  for (let attempt = 0; attempt < 5; attempt++) {
    const out = fs.openSync(log, 'w');
    jackd = spawn('jackd', ['-n', jackName, '-d', 'dummy', '-r', '44100', '-p', '256'], { env, stdio: ['ignore', out, out] });
    for (let i = 0; i < 40 && jackd.exitCode === null; i++) {
      await sleep(250);
      if (spawnSync('jack_lsp', [], { env, stdio: 'ignore' }).status === 0) return;
    }
    jackd.kill('SIGKILL');
    await sleep(2000);
  }
  const said = fs.readFileSync(log, 'utf8').split('\n')
    .filter((l) => l && !/Copyright|jackdmp|WARRANTY|free software|COPYING/.test(l)).join(' / ');
  throw new Error(`the JACK dummy server did not start${said ? `: ${said}` : ''}`);
}

function startStudio() {
  studio = spawn(path.join(buildDir, 'vek-studio'), ['--port', '0', '--engine', path.join(buildDir, 'vek-engine')],
    { env, stdio: ['ignore', 'pipe', fs.openSync(path.join(artifacts, 'vek-studio.stderr'), 'w')] });
  return new Promise((resolve, reject) => {
    let out = '';
    studio.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n');
      if (line.length > 1) resolve(line[0]);
    });
    studio.on('exit', (code) => reject(new Error(`vek-studio ended with ${code}`)));
  });
}

before(async () => {
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  await startJack().catch((e) => { jackError = e; });
  studioUrl = await startStudio();
  assert.match(studioUrl, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (studio) {
    studio.kill('SIGTERM');
    await new Promise((r) => (studio.exitCode !== null ? r() : studio.on('exit', r)));
  }
  if (jackd && jackd.exitCode === null) jackd.kill('SIGTERM');
});

// ---- the user's actions ---------------------------------------------------------------------

let shot = 0;
async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${String(++shot).padStart(2, '0')}-${name}.png`) });
}

// Finds the object in the palette, clicks it and clicks the canvas where it goes.
async function place(page, name, x, y) {
  const before = await page.locator('.vek-node').count();
  await page.fill('#search', name);
  await page.locator(`#objects li[data-name="${name}"]`).click();
  const canvas = await page.locator('#canvas').boundingBox();
  await page.mouse.click(canvas.x + x, canvas.y + y);
  await page.waitForFunction((n) => document.querySelectorAll('.vek-node').length > n, before);
  const id = await page.locator('.vek-node').last().getAttribute('data-engine-id');
  return page.locator('.drawflow-node', { has: page.locator(`.vek-node[data-engine-id="${id}"]`) });
}

async function centre(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Drags a wire from an output port to an input port (both counted from 1).
async function wire(page, from, output, to, input) {
  const a = await centre(from.locator(`.outputs .output_${output}`));
  const b = await centre(to.locator(`.inputs .input_${input}`));
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 5 });
  await page.mouse.move(b.x, b.y, { steps: 5 });
  await page.mouse.up();
}

async function command(node, text) {
  const box = node.locator('.command');
  await box.fill(text);
  await box.press('Enter');
}

async function setNumber(node, value) {
  const field = node.locator('.widget.number input');
  await field.click();
  await field.fill(String(value));
  await field.press('Enter');
}

// Waits until the figures an element shows (frequency and RMS level) pass `check`.
async function figures(page, selector, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    last = await page.locator(selector).evaluate((el) => ({ f: Number(el.dataset.frequency || NaN), db: Number(el.dataset.rmsDb || NaN) }));
    if (Number.isFinite(last.f) && check(last.f, last.db)) return last;
    await sleep(100);
  }
  throw new Error(`${selector}: ${JSON.stringify(last)} did not come`);
}

// The frequency (from zero crossings) and RMS level of channel 1 of a 32-bit float WAV.
function wavFigures(file) {
  const data = fs.readFileSync(file);
  let at = 12, rate = 0, channels = 0, samples = null;
  while (at + 8 <= data.length) {
    const id = data.toString('ascii', at, at + 4), size = data.readUInt32LE(at + 4);
    if (id === 'fmt ') { channels = data.readUInt16LE(at + 10); rate = data.readUInt32LE(at + 12); }
    if (id === 'data') samples = new Float32Array(data.buffer.slice(data.byteOffset + at + 8, data.byteOffset + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  const ch = [];
  for (let i = 0; i < samples.length; i += channels) ch.push(samples[i]);
  const body = ch.slice(Math.floor(ch.length / 4));
  const crossings = [];
  for (let i = 1; i < body.length; i++)
    if (body[i - 1] < 0 && body[i] >= 0) crossings.push(i - 1 + body[i - 1] / (body[i - 1] - body[i]));
  const frequency = ((crossings.length - 1) * rate) / (crossings.at(-1) - crossings[0]);
  const rms = Math.sqrt(body.reduce((s, v) => s + v * v, 0) / body.length);
  return { frequency, db: 20 * Math.log10(rms), rate, channels };
}

// Runs a test on a page of its own; a failing one leaves a screenshot of where it stopped.
function pageTest(name, body) {
  test(name, async () => {
    const page = await browser.newPage({ viewport: { width: 1500, height: 900 }, acceptDownloads: true });
    try {
      await body(page);
    } catch (e) {
      await screenshot(page, 'failure');
      throw e;
    } finally {
      await page.close();
    }
  });
}

pageTest('build, play, control, save and render a patch by the user\'s actions', async (page) => {
  requireJack();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(studioUrl);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });

  // The palette: every object with its help text, and a search.
  assert.ok(await page.locator('#objects li').count() > 100);
  await page.fill('#search', 'wavetable');
  assert.ok(await page.locator('#objects li[data-name="table"]').isVisible());
  assert.equal(await page.locator('#objects li[data-name="audioOut"]').isVisible(), false);
  await page.locator('#objects li[data-name="table"]').click();
  assert.match(await page.textContent('#help'), /wavetable/);

  const table = await place(page, 'table', 60, 40);
  await command(table, 'harm 2048 1');
  const oscil = await place(page, 'oscil', 380, 120);
  // "+" stepped to one audio input and a gliding operand: the number becomes a steady signal
  // for oscil's frequency input.
  const plus = await place(page, '+', 200, 260);
  for (const specs of [2, 4, 2]) {
    await plus.locator('.step[data-step="_UP"]').click();
    await page.waitForFunction(({ n, specs }) => n.querySelectorAll('.inputs .input').length === specs,
      { n: await plus.elementHandle(), specs });
  }
  const freq = await place(page, 'numberField', 30, 300);
  const out = await place(page, 'audioOut', 680, 160);

  // Every port tells its kind and what it is.
  assert.equal(await oscil.locator('.inputs .input_1').getAttribute('title'), 'audio in 1: frequency (Hz)');
  assert.equal(await oscil.locator('.inputs .input_2').getAttribute('title'), 'control in 1: table');
  assert.equal(await plus.locator('.inputs .input_2').getAttribute('title'), 'control in 1: operand, reached gliding over one block');
  assert.match(await out.locator('.inputs .input_1').getAttribute('title'), /^audio in 1: /);

  await wire(page, table, 1, oscil, 2);
  await wire(page, freq, 1, plus, 2);
  await wire(page, plus, 1, oscil, 1);
  await wire(page, oscil, 1, out, 1);
  await wire(page, oscil, 1, out, 2);
  await page.waitForFunction(() => document.querySelectorAll('.connection').length === 5);

  // Dragging the number field upwards raises its value; then the user types the exact one.
  const field = await centre(freq.locator('.widget.number input'));
  await page.mouse.move(field.x, field.y);
  await page.mouse.down();
  await page.mouse.move(field.x, field.y - 40, { steps: 8 });
  await page.mouse.up();
  assert.ok(Number(await freq.locator('.widget.number input').inputValue()) > 0);
  await setNumber(freq, 440);
  await screenshot(page, 'patch');

  // Start on the JACK server (port 0 while one runs) and watch the meters move.
  assert.match(await page.locator('#device option').first().textContent(), /^0: /);
  await page.click('#start');
  await page.waitForFunction(() => Number(document.getElementById('meter-1')?.dataset.rmsDb) > -20, null, { timeout: 20000 });
  const live440 = await figures(page, '#live-figures', (f) => Math.abs(f - 440) < 2);
  await page.waitForFunction(() => /^blocks [1-9]/.test(document.getElementById('stats').textContent), null, { timeout: 10000 });
  await screenshot(page, 'playing-440');
  assert.ok(live440.db > -20 && live440.db < 0, `live level ${live440.db} dB`);

  // A new number, read back from the engine with the object's "get".
  await setNumber(freq, 660);
  await command(freq, 'get');
  await page.waitForFunction((n) => n.querySelector('.reply')?.textContent === '660.000000', await freq.elementHandle());
  const live = await figures(page, '#live-figures', (f) => Math.abs(f - 660) < 2);

  // A fader's value reaches a number field through a wire, and comes back to its widget
  // through the editor update queue.
  const fader = await place(page, 'fader', 30, 580);
  const shown = await place(page, 'numberField', 300, 600);
  await wire(page, fader, 1, shown, 1);
  const slider = await fader.locator('input[type=range]').boundingBox();
  await page.mouse.move(slider.x + slider.width / 2, slider.y + slider.height - 2);
  await page.mouse.down();
  await page.mouse.move(slider.x + slider.width / 2, slider.y + slider.height * 0.25, { steps: 6 });
  await page.mouse.up();
  const moved = Number(await fader.locator('input[type=range]').inputValue());
  assert.ok(moved > 0.5, `fader at ${moved}`);
  await page.waitForFunction(({ n, v }) => Math.abs(Number(n.querySelector('.widget.number')?.dataset.engineValue) - v) < 1e-3,
    { n: await shown.elementHandle(), v: moved });
  assert.equal(Number(await shown.locator('.widget.number input').inputValue()).toFixed(3), moved.toFixed(3));
  await screenshot(page, 'fader');

  // The engine's refusals, with its own words: a wire from an audio output to a control
  // input, a generator that does not exist, and a value that is not a table on the engine's
  // control thread ("_geterror").
  await wire(page, oscil, 1, shown, 1);
  await page.waitForFunction((n) => n.querySelector('.refusal')?.textContent.length > 0, await shown.elementHandle());
  const wireRefusal = await shown.locator('.refusal').textContent();
  assert.match(await page.textContent('#console'), new RegExp(wireRefusal.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await page.waitForFunction(() => document.querySelectorAll('.connection').length === 6);
  await command(table, 'nosuchgenerator 12');
  await page.waitForFunction((n) => n.querySelector('.reply.refused')?.textContent.length > 1, await table.elementHandle());
  const other = await place(page, 'oscil', 640, 560);
  await other.locator('.step[data-step="_DWN"]').click();
  await page.waitForFunction((n) => n.querySelectorAll('.inputs .input').length === 3, await other.elementHandle());
  await wire(page, shown, 1, other, 1);
  await page.waitForFunction(() => document.querySelectorAll('.connection').length === 7);
  await setNumber(shown, 5);
  await page.waitForFunction((n) => /not a table/.test(n.querySelector('.refusal')?.textContent ?? ''), await other.elementHandle(), { timeout: 10000 });
  await screenshot(page, 'refusals');

  // Save, then render the saved file with vek-engine --render: the same tone at the same level.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  const saved = path.join(artifacts, 'patch.vek');
  await download.saveAs(saved);
  const wav = path.join(artifacts, 'patch.wav');
  const render = spawnSync(path.join(buildDir, 'vek-engine'), ['--render', wav, '--seconds', '2', saved], { encoding: 'utf8' });
  assert.equal(render.status, 0, render.stdout + render.stderr);
  const rendered = wavFigures(wav);
  assert.equal(rendered.channels, 2);
  assert.ok(Math.abs(rendered.frequency - live.f) < 0.01 * live.f, `rendered ${rendered.frequency} Hz, played ${live.f} Hz`);
  assert.ok(Math.abs(rendered.db - live.db) < 0.5, `rendered ${rendered.db} dB, played ${live.db} dB`);

  // The page's own render shows the same figures, with its waveform and spectrum.
  await page.click('#render');
  const pageRender = await figures(page, '#render-figures', () => true);
  assert.ok(Math.abs(pageRender.f - live.f) < 0.01 * live.f, `page render ${pageRender.f} Hz`);
  assert.ok(Math.abs(pageRender.db - rendered.db) < 0.1);
  await screenshot(page, 'render');

  // Editing while it plays: a wire removed on the canvas silences its channel in the engine;
  // an object dragged elsewhere keeps its place in the saved file; one deleted is gone.
  const outId = await out.getAttribute('id'), oscilId = await oscil.getAttribute('id');
  const channel2 = page.locator(`.connection.node_out_${oscilId}.node_in_${outId}.input_2 .main-path`);
  await channel2.click();
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.getElementById('meter-2')?.dataset.rmsDb === '-inf', null, { timeout: 10000 });
  assert.ok(Number(await page.locator('#meter-1').getAttribute('data-rms-db')) > -20);
  const title = await centre(out.locator('.title .name'));
  await page.mouse.move(title.x, title.y);
  await page.mouse.down();
  await page.mouse.move(title.x + 60, title.y + 300, { steps: 8 });
  await page.mouse.up();
  const before = await page.locator('.vek-node').count();
  await other.locator('.title .name').click();
  await page.keyboard.press('Delete');
  await page.waitForFunction((n) => document.querySelectorAll('.vek-node').length === n, before - 1);
  await screenshot(page, 'edited');

  await page.click('#stop');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'stopped');

  // Loading the saved file gives back the patch: its objects, their places and their wires.
  const [again] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  const edited = path.join(artifacts, 'edited.vek');
  await again.saveAs(edited);
  const text = fs.readFileSync(edited, 'utf8');
  assert.equal(text.match(/^_newobj=oscil$/gm).length, 1);
  const outPlace = text.match(/^# vek-studio node (\d+) (\d+) (\d+)\n_newobj=audioOut$/m);
  const oscilFileId = text.match(/^# vek-studio node (\d+) .*\n_newobj=oscil$/m)[1];
  assert.deepEqual(text.match(new RegExp(`^_newwire=${oscilFileId},30,${outPlace[1]},1\\d$`, 'gm')),
    [`_newwire=${oscilFileId},30,${outPlace[1]},10`]);
  assert.ok(Number(outPlace[2]) > 720 && Number(outPlace[3]) > 420, outPlace[0]);
  const nodes = await page.locator('.vek-node').count();
  const wires = await page.locator('.connection').count();
  await page.click('#new');
  await page.waitForFunction(() => document.querySelectorAll('.vek-node').length === 0);
  await page.locator('#load').setInputFiles(edited);
  await page.waitForFunction(({ nodes, wires }) => document.querySelectorAll('.vek-node').length === nodes &&
    document.querySelectorAll('.connection').length === wires, { nodes, wires }, { timeout: 20000 });
  const loadedOut = page.locator('.drawflow-node', { has: page.locator('.vek-node[data-name="audioOut"]') });
  assert.equal(await loadedOut.evaluate((n) => n.style.left), `${outPlace[2]}px`);
  await screenshot(page, 'loaded');
  assert.deepEqual(pageErrors, []);
});

async function engineValue(page, node, expected, what) {
  await page.waitForFunction(({ n, v }) => Math.abs(Number(n.querySelector('.widget.number')?.dataset.engineValue) - v) < 1e-3,
    { n: await node.elementHandle(), v: expected }, { timeout: 10000 }).catch(() => {
    throw new Error(`${what}: the number field did not show ${expected}`);
  });
}

async function drag(page, locator, fromX, fromY, toX, toY) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width * fromX, box.y + box.height * fromY);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * toX, box.y + box.height * toY, { steps: 6 });
  await page.mouse.up();
}

pageTest('every widget works both ways through the engine', async (page) => {
  await page.goto(studioUrl);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  await page.click('#new');
  const check = await place(page, 'checkBox', 30, 40);
  const button = await place(page, 'button', 30, 170);
  const slider = await place(page, 'horizontalFader', 30, 300);
  const keys = await place(page, 'keyboard', 30, 450);
  const mirror = await place(page, 'numberField', 420, 200);
  const keyMirror = await place(page, 'numberField', 420, 450);
  const source = await place(page, 'numberField', 420, 40);
  const note = await place(page, 'comment', 700, 300);
  for (const widget of [check, button, slider]) await wire(page, widget, 1, mirror, 1);
  await wire(page, keys, 1, keyMirror, 1);
  await wire(page, source, 1, check, 1);
  await wire(page, source, 1, slider, 1);
  await page.waitForFunction(() => document.querySelectorAll('.connection').length === 6);
  // Values travel along wires on the engine's control thread, which runs while it plays: here
  // into ALSA's null device, which needs no sound card and no JACK server.
  const nullDevice = await page.locator('#device option', { hasText: '(null)' }).getAttribute('value');
  await page.selectOption('#device', nullDevice);
  await page.click('#start');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'playing');

  // From the widgets to the engine: each value travels on along its wire.
  await check.locator('input[type=checkbox]').click();
  await engineValue(page, mirror, 1, 'the check box');
  await check.locator('input[type=checkbox]').click();
  await engineValue(page, mirror, 0, 'the check box off');
  const press = await centre(button.locator('button:not(.step)'));
  await page.mouse.move(press.x, press.y);
  await page.mouse.down();
  await engineValue(page, mirror, 1, 'the button held');
  await page.mouse.up();
  await engineValue(page, mirror, 0, 'the button let go');
  await drag(page, slider.locator('input[type=range]'), 0.02, 0.5, 0.75, 0.5);
  const sliderValue = Number(await slider.locator('input[type=range]').inputValue());
  assert.ok(sliderValue > 0.5 && sliderValue < 0.95, `slider at ${sliderValue}`);
  await engineValue(page, mirror, sliderValue, 'the horizontal fader');
  // A key sends its note-on message (status, note, velocity), a different one for its release.
  assert.equal(await keyMirror.locator('.widget.number').getAttribute('data-engine-value'), null);
  const key = await centre(keys.locator('.key[data-note="60"]'));
  await page.mouse.move(key.x, key.y + 15);
  await page.mouse.down();
  await page.waitForFunction((n) => n.querySelector('.widget.number').dataset.engineValue !== undefined, await keyMirror.elementHandle());
  const pressed = await keyMirror.locator('.widget.number').getAttribute('data-engine-value');
  await page.mouse.up();
  await page.waitForFunction(({ n, v }) => n.querySelector('.widget.number').dataset.engineValue !== v,
    { n: await keyMirror.elementHandle(), v: pressed });

  // From the engine to the widgets: values that reach them over wires move them.
  await setNumber(source, 1);
  await page.waitForFunction((n) => n.querySelector('input[type=checkbox]').checked, await check.elementHandle());
  await page.waitForFunction((n) => Number(n.querySelector('input[type=range]').value) === 1, await slider.elementHandle());
  await setNumber(source, 0);
  await page.waitForFunction((n) => !n.querySelector('input[type=checkbox]').checked, await check.elementHandle());
  await page.waitForFunction((n) => Number(n.querySelector('input[type=range]').value) === 0, await slider.elementHandle());
  await setNumber(source, 0.25);
  await page.waitForFunction((n) => Number(n.querySelector('input[type=range]').value) === 0.25, await slider.elementHandle());
  assert.equal(await slider.locator('output').textContent(), '0.250');

  // A comment keeps its text through a save and a load.
  await note.locator('textarea').fill('the left hand');
  await screenshot(page, 'widgets');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  const saved = path.join(artifacts, 'widgets.vek');
  await download.saveAs(saved);
  assert.match(fs.readFileSync(saved, 'utf8'), /^# vek-studio comment \d+ the left hand$/m);
  await page.locator('#load').setInputFiles(saved);
  await page.waitForFunction(() => document.querySelectorAll('.connection').length === 6 &&
    [...document.querySelectorAll('.widget.comment textarea')].some((t) => t.value === 'the left hand'));
  await page.click('#stop');
});

// The figures of the summary line --render prints, per channel: "ch1 peak P rms R".
function summaryFigures(text) {
  return [...text.matchAll(/ch(\d+) peak (\S+) rms ([^;\s]+)/g)].map((m) => `${m[1]}:${m[2]}:${m[3]}`);
}

pageTest('an example patch loads, saves and renders as vek-engine renders it', async (page) => {
  await page.goto(studioUrl);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  const example = path.resolve(__dirname, '../../examples/table_oscillator.vek');
  const source = fs.readFileSync(example, 'utf8');
  await page.locator('#load').setInputFiles(example);
  const objects = source.match(/^_newobj=/gm).length, wires = source.match(/^_newwire=/gm).length;
  await page.waitForFunction(({ objects, wires }) => document.querySelectorAll('.vek-node').length === objects &&
    document.querySelectorAll('.connection').length === wires, { objects, wires }, { timeout: 20000 });

  const direct = spawnSync(path.join(buildDir, 'vek-engine'), ['--render', path.join(artifacts, 'example.wav'), '--seconds', '2', example], { encoding: 'utf8' });
  assert.equal(direct.status, 0, direct.stderr);
  await page.fill('#render-seconds', '2');
  await page.click('#render');
  await page.waitForFunction(() => /real-time factor/.test(document.getElementById('render-output').textContent));
  const shown = await page.textContent('#render-output');
  assert.deepEqual(summaryFigures(shown), summaryFigures(direct.stdout));
  assert.equal(summaryFigures(shown).length, 2);
  const figures = await page.locator('#render-figures').evaluate((el) => Number(el.dataset.frequency));
  assert.ok(Math.abs(figures - 220) < 1, `${figures} Hz`);
  await screenshot(page, 'example');
});

pageTest('when the engine ends, a new one takes the patch and plays it', async (page) => {
  requireJack();
  await page.goto(studioUrl);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  const example = path.resolve(__dirname, '../../examples/sine.vek');
  await page.locator('#load').setInputFiles(example);
  await page.waitForFunction(() => document.querySelectorAll('.connection').length === 3, null, { timeout: 20000 });
  await page.click('#start');
  await page.waitForFunction(() => Number(document.getElementById('meter-1')?.dataset.rmsDb) > -20, null, { timeout: 20000 });

  // The studio's engine is its one vek-engine child while nothing renders.
  const children = spawnSync('pgrep', ['-P', String(studio.pid), '-x', 'vek-engine'], { encoding: 'utf8' }).stdout.trim().split('\n');
  assert.equal(children.length, 1, `children: ${children}`);
  process.kill(Number(children[0]), 'SIGKILL');
  await page.waitForSelector('#restart:not([hidden])', { timeout: 10000 });
  assert.equal(await page.textContent('#status'), 'the engine has ended');

  await page.click('#restart');
  await page.waitForFunction(() => /restarted/.test(document.getElementById('status').textContent) &&
    document.querySelectorAll('.connection').length === 3, null, { timeout: 20000 });
  await page.click('#start');
  await page.waitForFunction(() => Number(document.getElementById('meter-1')?.dataset.rmsDb) > -20, null, { timeout: 20000 });
  // sine.vek: 440 Hz at half level, once the meter's window holds only the new engine's signal.
  const halfLevel = 20 * Math.log10(0.5 / Math.SQRT2);
  await figures(page, '#live-figures', (f, db) => Math.abs(f - 440) < 2 && Math.abs(db - halfLevel) < 0.5);
  assert.equal(await page.textContent('#console'), '');
  await screenshot(page, 'restarted');
  await page.click('#stop');
});

// ---- refusals -------------------------------------------------------------------------------

function request(target, headers = {}) {
  const url = new URL(studioUrl);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: url.port, path: target, headers });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

test('requests without the token, from another host or another origin get 403', async () => {
  const url = new URL(studioUrl);
  const token = url.searchParams.get('token');
  const self = `http://127.0.0.1:${url.port}`;
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  const cases = [
    ['the page with its token', `/?token=${token}`, {}, 200],
    ['the page from localhost', `/app.js?token=${token}`, { Host: `localhost:${url.port}`, Origin: `http://localhost:${url.port}` }, 200],
    ['no token', '/', {}, 403],
    ['the bundle without its token', '/app.js', {}, 403],
    ['a wrong token', `/?token=${'0'.repeat(32)}`, {}, 403],
    ['a token one character short', `/?token=${token.slice(0, -1)}`, {}, 403],
    ['another origin', `/?token=${token}`, { Origin: 'http://evil.example' }, 403],
    ['another port of this machine', `/?token=${token}`, { Origin: 'http://127.0.0.1:1' }, 403],
    ['a rebound host name', `/?token=${token}`, { Host: `evil.example:${url.port}` }, 403],
    ['the WebSocket', `/ws?token=${token}`, { ...upgrade, Origin: self }, 101],
    ['the WebSocket without the token', '/ws', { ...upgrade, Origin: self }, 403],
    ['the WebSocket from another origin', `/ws?token=${token}`, { ...upgrade, Origin: 'http://evil.example' }, 403],
    ['the WebSocket without an origin', `/ws?token=${token}`, upgrade, 403],
  ];
  for (const [what, target, headers, status] of cases)
    assert.equal(await request(target, headers).catch((e) => `${e.message}`), status, what);

  // A page of another origin in the same browser, which knows the token, cannot connect.
  const foreign = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<script>
      const ws = new WebSocket('ws://127.0.0.1:${url.port}/ws?token=${token}');
      ws.onopen = () => { document.title = 'opened'; };
      ws.onerror = () => { document.title = 'refused'; };
    </script>`);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  await page.waitForFunction(() => document.title !== '');
  assert.equal(await page.title(), 'refused');
  await page.close();
  foreign.close();
});
