// Figures of a signal: its spectrum (Hann window, fft.js), the frequency of its strongest
// component and levels in dB relative to full scale.
import FFT from 'fft.js';

const transforms = new Map();

function largestPowerOfTwo(n) {
  let size = 1;
  while (size * 2 <= n) size *= 2;
  return size;
}

// Magnitudes in dBFS of bins 0..size/2 for the last power-of-two stretch of `samples`.
export function spectrum(samples, rate) {
  const size = largestPowerOfTwo(samples.length);
  if (size < 64) return { size: 0, freqs: [], db: [] };
  if (!transforms.has(size)) transforms.set(size, new FFT(size));
  const fft = transforms.get(size);
  const input = new Array(size);
  const offset = samples.length - size;
  let windowSum = 0;
  for (let i = 0; i < size; i++) {
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (size - 1));
    windowSum += w;
    input[i] = samples[offset + i] * w;
  }
  const out = fft.createComplexArray();
  fft.realTransform(out, input);
  const freqs = [], db = [];
  for (let k = 1; k <= size / 2; k++) {
    const magnitude = (2 * Math.hypot(out[2 * k], out[2 * k + 1])) / windowSum;
    freqs.push((k * rate) / size);
    db.push(Math.max(-160, 20 * Math.log10(magnitude + 1e-12)));
  }
  return { size, freqs, db };
}

// The frequency of the strongest bin, refined by a parabola through its neighbours' dB values.
export function strongestFrequency(bands) {
  if (bands.db.length < 3) return NaN;
  let best = 1;
  for (let k = 1; k < bands.db.length - 1; k++) if (bands.db[k] > bands.db[best]) best = k;
  if (bands.db[best] < -100) return NaN;
  const a = bands.db[best - 1], b = bands.db[best], c = bands.db[best + 1];
  const shift = a - 2 * b + c === 0 ? 0 : (0.5 * (a - c)) / (a - 2 * b + c);
  const step = bands.freqs[1] - bands.freqs[0];
  return bands.freqs[best] + shift * step;
}

export function decibels(level) {
  return level > 0 ? 20 * Math.log10(level) : -Infinity;
}

export function rmsOf(samples) {
  let sum = 0;
  for (const v of samples) sum += v * v;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

export function describeFigures(frequency, rms) {
  const hz = Number.isFinite(frequency) ? `${frequency.toFixed(1)} Hz` : '- Hz';
  const db = rms > 0 ? `${decibels(rms).toFixed(2)} dBFS RMS` : 'silent';
  return `${hz} · ${db}`;
}
