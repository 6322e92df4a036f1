// The widget objects drawn as working widgets. A widget tells the patch what the user did
// through `send(value)` (a value for the engine's "_kin=") or `say(text)` (an object text, for
// the keyboard's keys), and shows values that come back from the editor update queue.
const WIDGETS = {
  fader: () => rangeWidget('vertical'),
  horizontalFader: () => rangeWidget('horizontal'),
  numberField: numberWidget,
  button: buttonWidget,
  checkBox: checkWidget,
  keyboard: keyboardWidget,
  comment: commentWidget,
};

export function isWidget(name) {
  return Object.hasOwn(WIDGETS, name);
}

export function makeWidget(name) {
  return WIDGETS[name]();
}

function element(html) {
  const template = document.createElement('template');
  template.innerHTML = html.trim();
  return template.content.firstElementChild;
}

// Keeps the canvas from taking the pointer: a press on a widget works it, not the node.
function ownPointer(el) {
  for (const type of ['mousedown', 'pointerdown', 'touchstart', 'dblclick'])
    el.addEventListener(type, (e) => e.stopPropagation());
}

function formatted(value) {
  return Number.isInteger(value) ? String(value) : value.toFixed(3);
}

function rangeWidget(orientation) {
  const root = element(`<div class="widget range ${orientation}">
      <input type="range" min="0" max="1" step="0.001" value="0">
      <output>0</output></div>`);
  const input = root.querySelector('input');
  const output = root.querySelector('output');
  ownPointer(input);
  let send = () => {};
  input.addEventListener('input', () => {
    output.textContent = formatted(Number(input.value));
    send(Number(input.value));
  });
  return {
    root,
    bind(handlers) { send = handlers.send; },
    show(value) {
      input.value = String(value);
      output.textContent = formatted(value);
    },
  };
}

function numberWidget() {
  const root = element(`<div class="widget number">
      <input type="text" inputmode="decimal" value="0" title="type a number and press Enter"></div>`);
  const input = root.querySelector('input');
  ownPointer(input);
  let send = () => {};
  const commit = () => {
    const value = Number(input.value);
    if (Number.isFinite(value)) send(value);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') commit();
  });
  input.addEventListener('change', commit);
  // Dragging up or down on the field steps its value, as number boxes of patch editors do.
  let drag = null;
  input.addEventListener('pointerdown', (e) => {
    if (document.activeElement === input) return;
    drag = { y: e.clientY, start: Number(input.value) || 0, moved: false };
    input.setPointerCapture(e.pointerId);
  });
  input.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const steps = Math.round((drag.y - e.clientY) / 2);
    if (steps === 0 && !drag.moved) return;
    drag.moved = true;
    input.value = String(drag.start + steps);
    send(drag.start + steps);
  });
  input.addEventListener('pointerup', () => {
    if (drag && !drag.moved) input.focus();
    drag = null;
  });
  return {
    root,
    bind(handlers) { send = handlers.send; },
    show(value) {
      if (document.activeElement !== input) input.value = formatted(value);
      root.dataset.engineValue = String(value);
    },
  };
}

function buttonWidget() {
  const root = element(`<div class="widget button"><button type="button">press</button></div>`);
  const button = root.querySelector('button');
  ownPointer(button);
  let send = () => {};
  button.addEventListener('pointerdown', () => send(1));
  button.addEventListener('pointerup', () => send(0));
  return {
    root,
    bind(handlers) { send = handlers.send; },
    show(value) { button.classList.toggle('on', value !== 0); },
  };
}

function checkWidget() {
  const root = element(`<div class="widget check"><input type="checkbox"></div>`);
  const box = root.querySelector('input');
  ownPointer(box);
  let send = () => {};
  box.addEventListener('change', () => send(box.checked ? 1 : 0));
  return {
    root,
    bind(handlers) { send = handlers.send; },
    show(value) { box.checked = value !== 0; },
  };
}

// Two octaves from C3; a key press says the note number to the object, a release its negative.
function keyboardWidget() {
  const root = element(`<div class="widget keyboard"></div>`);
  const black = new Set([1, 3, 6, 8, 10]);
  let say = () => {};
  for (let note = 48; note < 72; note++) {
    const key = document.createElement('div');
    key.className = black.has(note % 12) ? 'key black' : 'key white';
    key.dataset.note = String(note);
    ownPointer(key);
    let down = false;
    key.addEventListener('pointerdown', () => { down = true; key.classList.add('down'); say(String(note)); });
    const release = () => {
      if (!down) return;
      down = false;
      key.classList.remove('down');
      say(String(-note));
    };
    key.addEventListener('pointerup', release);
    key.addEventListener('pointerleave', release);
    root.appendChild(key);
  }
  return {
    root,
    bind(handlers) { say = handlers.say; },
    show() {},
  };
}

// A comment's text belongs to the editor; it is kept in the saved file as a comment line.
function commentWidget() {
  const root = element(`<div class="widget comment"><textarea rows="2" placeholder="comment"></textarea></div>`);
  const area = root.querySelector('textarea');
  ownPointer(area);
  return {
    root,
    bind() {},
    show() {},
    get text() { return area.value; },
    set text(value) { area.value = value; },
  };
}
