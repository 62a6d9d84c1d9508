// The virtual camera's conversion worker: reads each frame's pixels as BGRA and converts them to the format the
// host's camera start reported ("bgr": the camera's own 24-bit layout; "i420": 12-bit YUV where the host's
// buffer is only a mirror and converts it back itself). Frames come either one by one from the page, or from a
// fed track (the outputs' capture of the program picture) of which the worker keeps only the newest frame and
// converts it when the page asks for one ("take"). Every frame or take is answered once, strictly in order,
// with a bare ArrayBuffer (an empty one for a frame that could not be converted); the page gives each one
// back for reuse.

// BT.709, studio range, in 16.16 fixed point: luma 16–235, chroma 16–240 around 128.
const Y_R = 11966;
const Y_G = 40254;
const Y_B = 4064;
const U_R = -6597;
const U_G = -22187;
const U_B = 28784;
const V_R = 28784;
const V_G = -26148;
const V_B = -2636;
const HALF = 32768;

export function outputBytes(format, w, h) {
  return format === 'i420' ? (w * h * 3) / 2 : w * h * 3;
}

// Blue, green, red of every pixel, in order; the fourth byte is dropped.
export function bgraToBgr(src, dst, w, h) {
  const n = w * h;
  for (let i = 0, o = 0, s = 0; i < n; i++, o += 3, s += 4) {
    dst[o] = src[s];
    dst[o + 1] = src[s + 1];
    dst[o + 2] = src[s + 2];
  }
}

// Luma for every pixel, then U and V for every 2 × 2 block from the block's average colour (even sizes).
export function bgraToI420(src, dst, w, h) {
  const luma = w * h;
  const cw = w >> 1;
  const uBase = luma;
  const vBase = luma + (luma >> 2);
  for (let s = 0, i = 0; i < luma; i++, s += 4) {
    dst[i] = 16 + ((Y_R * src[s + 2] + Y_G * src[s + 1] + Y_B * src[s] + HALF) >> 16);
  }
  const stride = w * 4;
  for (let y = 0; y < h; y += 2) {
    let s = y * stride;
    let c = (y >> 1) * cw;
    for (let x = 0; x < w; x += 2, s += 8, c++) {
      const t = s + stride;
      const b = (src[s] + src[s + 4] + src[t] + src[t + 4] + 2) >> 2;
      const g = (src[s + 1] + src[s + 5] + src[t + 1] + src[t + 5] + 2) >> 2;
      const r = (src[s + 2] + src[s + 6] + src[t + 2] + src[t + 6] + 2) >> 2;
      dst[uBase + c] = 128 + ((U_R * r + U_G * g + U_B * b + HALF) >> 16);
      dst[vBase + c] = 128 + ((V_R * r + V_G * g + V_B * b + HALF) >> 16);
    }
  }
}

// The worker's state and message handling; `post` sends a converted buffer back, transferring it.
export function createConverter(post) {
  let w = 0;
  let h = 0;
  let format = 'bgr';
  let staging = null;
  let outSize = 0;
  let pool = [];
  let chain = Promise.resolve();

  async function convert(frame) {
    const size = { w, h, format, staging, outSize };
    let source = frame;
    if (frame.displayWidth && (frame.displayWidth !== size.w || frame.displayHeight !== size.h)) {
      // The page hands over its whole output picture (taking it costs the page's thread next to nothing);
      // the scaling to the camera's size happens here, off that thread.
      const bitmap = await createImageBitmap(frame, { resizeWidth: size.w, resizeHeight: size.h, resizeQuality: 'low' });
      frame.close();
      source = new VideoFrame(bitmap, { timestamp: 0 });
      bitmap.close();
    }
    try {
      await source.copyTo(size.staging, { format: 'BGRA' });
    } finally {
      source.close();
    }
    const buf = pool.length && size.outSize === outSize ? pool.pop() : new ArrayBuffer(size.outSize);
    const out = new Uint8Array(buf);
    if (size.format === 'i420') bgraToI420(size.staging, out, size.w, size.h);
    else bgraToBgr(size.staging, out, size.w, size.h);
    post(buf);
  }

  function enqueue(frame) {
    chain = chain.then(() => convert(frame)).catch(() => {
      try {
        frame.close();
      } catch {
        // already closed
      }
      // An empty buffer in its place: the page counts the frame as back, or two failures would leave it
      // waiting for them for good and skipping every later frame.
      post(new ArrayBuffer(0));
    });
  }

  // The fed track: its reader, its newest frame not yet taken, and takes waiting for a frame.
  let reader = null;
  let latest = null;
  let takes = 0;

  // Takes that can no longer be met are answered empty, after what is already on its way.
  function unmet() {
    for (; takes > 0; takes--) chain = chain.then(() => post(new ArrayBuffer(0)));
  }

  async function read(readable) {
    const own = readable.getReader();
    reader = own;
    try {
      for (;;) {
        const { done, value } = await own.read();
        if (done) break;
        if (reader !== own) {
          value.close();
          break;
        }
        if (takes > 0) {
          takes--;
          enqueue(value);
        } else {
          latest?.close();
          latest = value;
        }
      }
    } catch {
      // The track ended or was let go: handled as its end.
    }
    if (reader === own) {
      reader = null;
      latest?.close();
      latest = null;
      unmet();
    }
  }

  function feed(readable) {
    const previous = reader;
    reader = null;
    previous?.cancel().catch(() => {});
    latest?.close();
    latest = null;
    unmet();
    if (readable) read(readable);
  }

  return function onMessage(m) {
    if (m?.type === 'init') {
      w = m.w;
      h = m.h;
      format = m.format === 'i420' ? 'i420' : 'bgr';
      staging = new Uint8Array(w * h * 4);
      outSize = outputBytes(format, w, h);
      pool = [];
    } else if (m?.type === 'recycle') {
      // Buffers of an earlier size are left to the collector.
      if (m.buf?.byteLength === outSize) pool.push(m.buf);
    } else if (m?.type === 'frame') {
      enqueue(m.frame);
    } else if (m?.type === 'feed') {
      feed(m.readable ?? null);
    } else if (m?.type === 'take') {
      if (latest) {
        const frame = latest;
        latest = null;
        enqueue(frame);
      } else if (reader) {
        takes++;
      } else {
        chain = chain.then(() => post(new ArrayBuffer(0)));
      }
    }
  };
}

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  const onMessage = createConverter((buf) => self.postMessage(buf, [buf]));
  self.onmessage = (e) => onMessage(e.data);
}
