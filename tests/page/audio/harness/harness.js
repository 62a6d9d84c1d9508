// Helpers the sound tests run inside the page: streams of a known sine amplitude made by a context of their
// own, as a microphone would deliver them, and a wait for the mixer's gain ramps.
import * as A from '/js/audio.js';

const source = new AudioContext({ sampleRate: 48000 });

// A live audio stream carrying a 1 kHz sine of peak `amplitude`; `stop()` ends the oscillator.
function tone(amplitude, frequency = 1000) {
  const osc = new OscillatorNode(source, { frequency });
  const gain = new GainNode(source, { gain: amplitude });
  const dest = source.createMediaStreamDestination();
  osc.connect(gain).connect(dest);
  osc.start();
  return dest.stream;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The meter read a few times once the sound has settled; the highest reading, as a person sees the bar.
async function settledLevel(mixer, name, waitMs = 400) {
  await sleep(waitMs);
  let best = 0;
  for (let i = 0; i < 5; i++) {
    best = Math.max(best, mixer.level(name));
    await sleep(30);
  }
  return best;
}

window.A = A;
window.T = { tone, sleep, settledLevel, resume: () => source.resume() };
window.T_READY = true;
