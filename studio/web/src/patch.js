// The patch on the canvas and in the engine, kept the same: every edit on the canvas (a
// placed or deleted object, a wire drawn or removed, a variant step, an object text, a widget
// moved) is the engine command an editor sends, and what the engine refuses is undone on the
// canvas and shown there with the engine's own text.
import Drawflow from 'drawflow';
import { floatToBits, bitsToFloat } from './engine_link.js';
import { isWidget, makeWidget } from './widgets.js';

const PORT_KINDS = [
  { side: 'inputs', base: 10, label: 'audio in', cls: 'audio' },
  { side: 'outputs', base: 30, label: 'audio out', cls: 'audio' },
  { side: 'inputs', base: 20, label: 'control in', cls: 'control' },
  { side: 'outputs', base: 40, label: 'control out', cls: 'control' },
];
const TAG = 'text:';

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Places for the objects of a file that gives none (one written by hand): columns by the
// longest chain of wires leading to each object, so that signals flow from left to right.
function layeredPlaces(lines) {
  let count = 0;
  const edges = [];
  for (const line of lines) {
    if (line.startsWith('_newobj=')) count++;
    const m = line.match(/^_newwire=(\d+),\d+,(\d+),\d+$/);
    if (m) edges.push([Number(m[1]), Number(m[2])]);
  }
  const depth = new Array(count).fill(0);
  for (let round = 0; round < count; round++) {
    let changed = false;
    for (const [from, to] of edges) {
      if (from < count && to < count && from !== to && depth[to] < depth[from] + 1 && depth[from] + 1 < count) {
        depth[to] = depth[from] + 1;
        changed = true;
      }
    }
    if (!changed) break;
  }
  const rows = new Map(), places = new Map();
  depth.forEach((column, id) => {
    const row = rows.get(column) ?? 0;
    rows.set(column, row + 1);
    places.set(id, { x: 110 + column * 240, y: 40 + row * 170 });
  });
  return places;
}

export class PatchEditor {
  constructor(container, link, report, helpOf = () => '') {
    this.link = link;
    this.helpOf = helpOf; // name => the object's help text, shown on its title
    this.report = report; // (text, objectLabel) => the error console
    this.container = container;
    // Drawflow hears Delete on its container, which must be able to take the focus; its own mousedown handler keeps the browser from moving the focus.
    container.tabIndex = 0;
    container.addEventListener('mousedown', (e) => {
      if (!e.target.closest('input, textarea, select, button')) container.focus({ preventScroll: true });
    }, true);
    this.editor = new Drawflow(container);
    this.editor.reroute = false;
    this.editor.start();
    this.nodes = new Map(); // canvas id -> node
    this.quiet = 0; // canvas changes made here, not by the user: no engine command
    this.chain = Promise.resolve();
    this.editor.on('connectionCreated', (c) => this.later(() => this.wireDrawn(c)));
    this.editor.on('connectionRemoved', (c) => this.later(() => this.wireRemoved(c)));
    this.editor.on('nodeRemoved', (id) => this.later(() => this.nodeRemoved(Number(id))));
  }

  // Engine commands run one after another, in the order the user made the edits.
  later(task) {
    const quiet = this.quiet > 0;
    if (quiet) return Promise.resolve();
    this.chain = this.chain.then(task).catch((e) => this.report(e.message));
    return this.chain;
  }

  silently(action) {
    this.quiet++;
    try { return action(); } finally { this.quiet--; }
  }

  nodeByEngineId(engineId) {
    for (const node of this.nodes.values()) if (node.engineId === engineId) return node;
    return null;
  }

  label(node) {
    return `${node.name} #${node.engineId}`;
  }

  // A refusal shown where it happened: on the object, or at the spot on the canvas.
  showRefusal(text, node, at) {
    const bubble = document.createElement('div');
    bubble.className = 'refusal';
    bubble.textContent = text;
    if (node) {
      node.element.querySelector('.refusals').replaceChildren(bubble);
    } else {
      bubble.classList.add('floating');
      bubble.style.left = `${at.x}px`;
      bubble.style.top = `${at.y}px`;
      this.container.appendChild(bubble);
      setTimeout(() => bubble.remove(), 10000);
    }
    this.report(text, node ? this.label(node) : '');
  }

  canvasPoint(clientX, clientY) {
    const rect = this.editor.precanvas.getBoundingClientRect();
    return { x: (clientX - rect.x) / this.editor.zoom, y: (clientY - rect.y) / this.editor.zoom };
  }

  async describePorts(engineId) {
    const specs = await this.link.ask(`_specs=${engineId}`);
    const ports = { inputs: [], outputs: [] };
    if (specs.startsWith('_') || specs.length < 4) throw new Error(specs);
    for (let kind = 0; kind < 4; kind++) {
      const count = specs.charCodeAt(kind) - 62;
      const k = PORT_KINDS[kind];
      for (let i = 0; i < count; i++) {
        const description = await this.link.ask(`_inf ${engineId} ${kind} ${i}`);
        ports[k.side].push({ code: k.base + i, kind: k.label, cls: k.cls, description });
      }
    }
    return ports;
  }

  nodeHtml(name, engineId, widget) {
    const steps = widget ? '' : `<span class="steps">
        <button class="step" data-step="_UP" title="next variant (_UP)">▲</button>
        <button class="step" data-step="_DWN" title="previous variant (_DWN)">▼</button></span>`;
    const command = name === 'comment' ? '' :
      `<input class="command" placeholder="command" title="an object text, sent with Enter">
       <div class="reply"></div>`;
    return `<div class="vek-node" data-engine-id="${engineId}" data-name="${escapeHtml(name)}">
        <div class="title"><span class="name" title="${escapeHtml(this.helpOf(name))}">${escapeHtml(name)}</span>
          <span class="engine-id">#${engineId}</span>${steps}</div>
        <div class="widget-slot"></div>${command}<div class="refusals"></div></div>`;
  }

  // Places an object: "_newobj=" and, when the engine makes it, a node with its ports.
  place(name, at) {
    return this.later(async () => {
      const reply = await this.link.ask(`_newobj=${name}`);
      if (!reply.startsWith('ok:')) {
        this.showRefusal(reply.replace(/^_/, ''), null, at);
        return null;
      }
      return this.addNode(name, Number(reply.slice(3)), at);
    });
  }

  async addNode(name, engineId, at) {
    const ports = await this.describePorts(engineId);
    const widget = isWidget(name) ? makeWidget(name) : null;
    const canvasId = this.silently(() =>
      this.editor.addNode(name, ports.inputs.length, ports.outputs.length, at.x, at.y,
        `vek ${widget ? 'widget' : 'plain'}`, {}, this.nodeHtml(name, engineId, widget)));
    const element = document.getElementById(`node-${canvasId}`);
    // `lines`: what was said to the object and is saved with it, in order: object texts
    // ("<id>,text:..."), and values from a loaded file ("_kon=", "_kin=" of other objects).
    const node = { canvasId, engineId, name, ports, widget, element, lines: [], value: null };
    this.nodes.set(canvasId, node);
    this.decoratePorts(node);
    this.wireUpNode(node);
    if (widget) {
      element.querySelector('.widget-slot').appendChild(widget.root);
      widget.bind({
        send: (value) => this.later(() => this.setWidgetValue(node, value)),
        // Key presses are playing, not part of the patch: they are not saved.
        say: (text) => this.later(() => this.sendText(node, text, { shown: false, kept: false })),
      });
      // Echo on: values that reach the widget object over wires come back to its widget.
      if (name !== 'keyboard') await this.link.ask(`${engineId},${TAG}A`);
    }
    return node;
  }

  decoratePorts(node) {
    for (const side of ['inputs', 'outputs']) {
      const singular = side === 'inputs' ? 'input' : 'output';
      node.ports[side].forEach((port, i) => {
        const el = node.element.querySelector(`.${side} .${singular}_${i + 1}`);
        if (!el) return;
        el.classList.remove('audio', 'control');
        el.classList.add(port.cls);
        el.dataset.code = String(port.code);
        el.dataset.label = port.description || port.kind;
        el.title = `${port.kind} ${(port.code % 10) + 1}: ${port.description || '(no description)'}`;
      });
    }
  }

  wireUpNode(node) {
    const el = node.element;
    for (const button of el.querySelectorAll('.step')) {
      button.addEventListener('mousedown', (e) => e.stopPropagation());
      button.addEventListener('click', () => this.later(() => this.step(node, button.dataset.step)));
    }
    const command = el.querySelector('.command');
    if (command) {
      for (const type of ['mousedown', 'pointerdown', 'dblclick']) command.addEventListener(type, (e) => e.stopPropagation());
      command.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || !command.value.trim()) return;
        const text = command.value.trim();
        command.value = '';
        this.later(() => this.sendText(node, text));
      });
    }
  }

  // An object text; those the object takes are kept, to be saved with the patch.
  async sendText(node, text, { shown = true, kept = true } = {}) {
    const reply = await this.link.ask(`${node.engineId},${TAG}${text}`);
    const refused = reply.startsWith('_');
    if (refused) this.showRefusal(reply.slice(1), node);
    else if (kept) node.lines.push((id) => `${id},${TAG}${text}`);
    if (shown) {
      const out = node.element.querySelector('.reply');
      if (out) {
        out.textContent = reply.replace(/\f/g, '\n');
        out.classList.toggle('refused', refused);
      }
    }
    return reply;
  }

  async setWidgetValue(node, value) {
    const reply = await this.link.ask(`_kin=${node.engineId},${floatToBits(value)}`);
    if (reply.startsWith('_')) this.showRefusal(reply.slice(1), node);
    else node.value = value;
  }

  // Values from the editor update queue: "<id>,<bits>," repeated.
  applyUpdates(reply) {
    const fields = reply.split(',').filter((f) => f !== '');
    for (let i = 0; i + 1 < fields.length; i += 2) {
      const node = this.nodeByEngineId(Number(fields[i]));
      if (!node || !node.widget) continue;
      const value = bitsToFloat(Number(fields[i + 1]));
      node.value = value;
      node.widget.show(value);
    }
  }

  connectionPorts(c) {
    const from = this.nodes.get(Number(c.output_id));
    const to = this.nodes.get(Number(c.input_id));
    if (!from || !to) return null;
    const out = from.ports.outputs[Number(c.output_class.slice(7)) - 1];
    const inp = to.ports.inputs[Number(c.input_class.slice(6)) - 1];
    if (!out || !inp) return null;
    return { from, to, command: `${from.engineId},${out.code},${to.engineId},${inp.code}` };
  }

  async wireDrawn(c) {
    const wire = this.connectionPorts(c);
    if (!wire) return;
    const reply = await this.link.ask(`_newwire=${wire.command}`);
    if (reply === 'ok') return;
    this.silently(() => this.editor.removeSingleConnection(c.output_id, c.input_id, c.output_class, c.input_class));
    this.showRefusal(reply.replace(/^_/, ''), wire.to);
  }

  async wireRemoved(c) {
    const wire = this.connectionPorts(c);
    if (!wire) return;
    const reply = await this.link.ask(`_delwire=${wire.command}`);
    if (reply !== 'ok') this.showRefusal(reply.replace(/^_/, ''), wire.to);
  }

  async nodeRemoved(canvasId) {
    const node = this.nodes.get(canvasId);
    if (!node) return;
    this.nodes.delete(canvasId);
    const reply = await this.link.ask(`_delobj=${node.engineId}`);
    if (reply !== 'ok') this.report(reply.replace(/^_/, ''), this.label(node));
  }

  connectionsOf(node) {
    const data = this.editor.getNodeFromId(node.canvasId);
    const list = [];
    for (const [cls, port] of Object.entries(data.outputs))
      for (const c of port.connections) list.push({ output_id: String(node.canvasId), input_id: c.node, output_class: cls, input_class: c.output });
    for (const [cls, port] of Object.entries(data.inputs))
      for (const c of port.connections) list.push({ output_id: c.node, input_id: String(node.canvasId), output_class: c.input, input_class: cls });
    return list;
  }

  // A variant step changes the ports; the node's wires are removed first, in the engine and
  // on the canvas, since their ports may mean something else afterwards.
  async step(node, direction) {
    for (const c of this.connectionsOf(node)) {
      await this.wireRemoved(c);
      this.silently(() => this.editor.removeSingleConnection(c.output_id, c.input_id, c.output_class, c.input_class));
    }
    const reply = await this.link.ask(`${node.engineId},${TAG}${direction}`);
    if (reply.startsWith('_')) this.showRefusal(reply.slice(1), node);
    else node.lines.push((id) => `${id},${TAG}${direction}`);
    await this.refreshPorts(node);
  }

  async refreshPorts(node) {
    node.ports = await this.describePorts(node.engineId);
    this.silently(() => {
      for (const [side, add, remove, singular] of [
        ['inputs', 'addNodeInput', 'removeNodeInput', 'input'],
        ['outputs', 'addNodeOutput', 'removeNodeOutput', 'output']]) {
        let have = Object.keys(this.editor.getNodeFromId(node.canvasId)[side]).length;
        while (have < node.ports[side].length) { this.editor[add](node.canvasId); have++; }
        while (have > node.ports[side].length) { this.editor[remove](node.canvasId, `${singular}_${have}`); have--; }
      }
    });
    this.decoratePorts(node);
    this.editor.updateConnectionNodes(`node-${node.canvasId}`);
  }

  // The patch as a command file: what --render reads and what load() replays. Ids count from
  // 0 in the order the objects were made; positions and comment texts go in comment lines.
  save() {
    const nodes = [...this.nodes.values()].sort((a, b) => a.engineId - b.engineId);
    const fileId = new Map(nodes.map((n, i) => [n.engineId, i]));
    const lines = ['# A patch saved by vek-studio. Render: vek-engine --render OUT.wav --seconds 5 FILE', '_loadon'];
    for (const node of nodes) {
      const id = fileId.get(node.engineId);
      const data = this.editor.getNodeFromId(node.canvasId);
      lines.push(`# vek-studio node ${id} ${Math.round(data.pos_x)} ${Math.round(data.pos_y)}`);
      if (node.name === 'comment' && node.widget.text) lines.push(`# vek-studio comment ${id} ${node.widget.text.replace(/\n/g, ' ')}`);
      lines.push(`_newobj=${node.name}`);
      for (const line of node.lines) lines.push(line(id));
    }
    for (const node of nodes) {
      for (const c of this.connectionsOf(node)) {
        if (Number(c.output_id) !== node.canvasId) continue;
        const wire = this.connectionPorts(c);
        if (!wire) continue;
        const [, fromPort, , toPort] = wire.command.split(',');
        lines.push(`_newwire=${fileId.get(wire.from.engineId)},${fromPort},${fileId.get(wire.to.engineId)},${toPort}`);
      }
    }
    lines.push('_loadoff');
    // Widget values after the load, so that they travel along the wires made above.
    for (const node of nodes)
      if (node.widget && node.value !== null && node.name !== 'keyboard')
        lines.push(`_kin=${fileId.get(node.engineId)},${floatToBits(node.value)}`);
    return lines.join('\n') + '\n';
  }

  clear() {
    return this.later(async () => {
      await this.link.ask('_cleanAll');
      this.silently(() => this.editor.clear());
      this.nodes.clear();
    });
  }

  // Replays a command file: objects become nodes (at their saved places, or in rows), wires
  // become connections, and ids in the file are mapped to the ids the engine gives.
  load(text) {
    return this.later(async () => {
      await this.link.ask('_cleanAll');
      this.silently(() => this.editor.clear());
      this.nodes.clear();
      const places = new Map(), comments = new Map();
      const lines = text.split(/\r?\n/);
      const unplaced = layeredPlaces(lines);
      for (const line of lines) {
        let m = line.match(/^# vek-studio node (\d+) (-?\d+) (-?\d+)/);
        if (m) places.set(Number(m[1]), { x: Number(m[2]), y: Number(m[3]) });
        m = line.match(/^# vek-studio comment (\d+) (.*)$/);
        if (m) comments.set(Number(m[1]), m[2]);
      }
      const byFileId = [];
      for (const line of lines) {
        if (line.trim() === '' || line.startsWith('#')) continue;
        let m;
        if ((m = line.match(/^_newobj=(.*)$/))) {
          const fileId = byFileId.length;
          const reply = await this.link.ask(line);
          if (!reply.startsWith('ok:')) {
            byFileId.push(null);
            this.report(reply.replace(/^_/, ''), m[1]);
            continue;
          }
          const at = places.get(fileId) ?? unplaced.get(fileId);
          const node = await this.addNode(m[1], Number(reply.slice(3)), at);
          if (comments.has(fileId)) node.widget.text = comments.get(fileId);
          byFileId.push(node);
        } else if ((m = line.match(/^_newwire=(\d+),(\d+),(\d+),(\d+)$/))) {
          const from = byFileId[Number(m[1])], to = byFileId[Number(m[3])];
          if (!from || !to) continue;
          const reply = await this.link.ask(`_newwire=${from.engineId},${m[2]},${to.engineId},${m[4]}`);
          if (reply !== 'ok') { this.showRefusal(reply.replace(/^_/, ''), to); continue; }
          const out = from.ports.outputs.findIndex((p) => p.code === Number(m[2]));
          const inp = to.ports.inputs.findIndex((p) => p.code === Number(m[4]));
          this.silently(() => this.editor.addConnection(from.canvasId, to.canvasId, `output_${out + 1}`, `input_${inp + 1}`));
        } else if ((m = line.match(/^_k(in|on)=(\d+),(.*)$/))) {
          const node = byFileId[Number(m[2])];
          if (!node) continue;
          const reply = await this.link.ask(`_k${m[1]}=${node.engineId},${m[3]}`);
          if (reply.startsWith('_')) {
            this.showRefusal(reply.slice(1), node);
          } else if (node.widget && m[1] === 'in') {
            node.value = bitsToFloat(Number(m[3].split(',')[0]));
            node.widget.show(node.value);
          } else {
            // A value the file gives an object (an operand, a loop count) stays with it.
            node.lines.push((id) => `_k${m[1]}=${id},${m[3]}`);
          }
        } else if ((m = line.match(/^(\d+),(.{5})(.*)$/))) {
          const node = byFileId[Number(m[1])];
          if (!node) continue;
          if (m[3] === '_UP' || m[3] === '_DWN') await this.step(node, m[3]);
          else await this.sendText(node, m[3]);
        } else {
          // Engine-wide lines ("_loadon", settings); those that answer with their own text
          // have been taken.
          const reply = await this.link.ask(line);
          if (reply.startsWith('_') && reply !== line) this.report(reply.slice(1), line);
        }
      }
    });
  }
}
