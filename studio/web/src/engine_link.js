// The page's channel to vek-studio: one WebSocket, JSON requests answered in order. Every
// engine command goes through ask(), which resolves with the engine's reply text.
export class EngineLink {
  constructor(token) {
    this.token = token;
    this.seq = 0;
    this.pending = new Map();
    this.closed = false;
  }

  open() {
    const url = `ws://${location.host}/ws?token=${encodeURIComponent(this.token)}`;
    this.socket = new WebSocket(url);
    this.socket.onmessage = (event) => {
      const answer = JSON.parse(event.data);
      const waiter = this.pending.get(answer.seq);
      if (!waiter) return;
      this.pending.delete(answer.seq);
      if (answer.error && answer.reply === undefined && answer.code === undefined) waiter.reject(new Error(answer.error));
      else waiter.resolve(answer);
    };
    this.socket.onclose = () => {
      this.closed = true;
      for (const waiter of this.pending.values()) waiter.reject(new Error('the studio has closed the connection'));
      this.pending.clear();
    };
    return new Promise((resolve, reject) => {
      this.socket.onopen = resolve;
      this.socket.onerror = () => reject(new Error('cannot reach vek-studio'));
    });
  }

  request(message) {
    if (this.closed) return Promise.reject(new Error('the studio has closed the connection'));
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.pending.set(seq, { resolve, reject });
      this.socket.send(JSON.stringify({ ...message, seq }));
    });
  }

  async ask(text) {
    const answer = await this.request({ op: 'ask', text });
    return answer.reply;
  }
}

// Control values travel as the decimal integer of the float's 32 bits.
const bits = new DataView(new ArrayBuffer(4));
export function floatToBits(value) {
  bits.setFloat32(0, value);
  return bits.getInt32(0);
}
export function bitsToFloat(integer) {
  bits.setInt32(0, integer);
  return bits.getFloat32(0);
}
