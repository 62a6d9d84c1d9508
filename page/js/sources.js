// The studio's two live video inputs, the screen and the camera. A source keeps only the newest frame of
// its input: a frame that arrives before the previous one was drawn replaces it, so the scene never lags
// and nothing piles up while the page is slow or hidden. A source is fed by a media stream (read frame by
// frame from its video track, converted off the page's thread) or by the host's native screen capture (NV12
// frames in a shared buffer, converted to RGB only when the frame number changed: on the graphics card, or
// without one only the rows that changed).

// The screen frame buffer the host writes: a header of little-endian 32-bit words, then two NV12 slots.
// The host uses the same names for the same byte offsets (host/tela_frame.h).
const HEADER_BYTES = 64;
const OFFSET_SEQUENCE = 0;
const OFFSET_SLOT = 4;
const OFFSET_WIDTH = 8;
const OFFSET_HEIGHT = 12;
const OFFSET_CAPACITY = 16;
const word = (offset) => offset / 4;
const LABEL_TRIES = 4;
const LABEL_WAIT_MS = 400;
// The camera's pictures are made no narrower than the thumbnails' snapshot, and change size in steps.
const WIDTH_AT_LEAST = 640;
const WIDTH_STEP = 64;

const VERTEX = `#version 300 es
in vec2 p;
out vec2 t;
void main() {
  t = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0);
  gl_Position = vec4(p, 0.0, 1.0);
}`;

// BT.709, full range (luma and chroma over 0-255).
const FRAGMENT = `#version 300 es
precision mediump float;
uniform sampler2D ty;
uniform sampler2D tuv;
in vec2 t;
out vec4 cor;
void main() {
  float y = texture(ty, t).r;
  vec2 c = texture(tuv, t).rg - 0.50196;
  float u = c.x;
  float v = c.y;
  cor = vec4(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u, 1.0);
}`;

// Where the engine has no WebGL, loses it, or has only its software WebGL (no graphics card), the page converts
// the frames itself, only the rows that changed (see NV12NaPlaca): the browser's software WebGL takes about
// four times as long per 1920x1080 frame and its read-back into the 2D output canvas stalls the page's thread,
// and its drawing of NV12 VideoFrames costs 30-60 ms a frame here. The page says once which path it took.
let pathLogged = false;
function logPath(text) {
  if (pathLogged) return;
  pathLogged = true;
  console.info(`[fontes] quadros da tela: ${text}`);
}

// The colours of the host's frames: BT.709 matrix, full range; only the matrix is applied, exactly as the
// WebGL program does.
const NV12_COLOUR = { matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: true };
const NV12_K = yuvCoefficients(NV12_COLOUR);

// A test of whether the rows of pair p (two luma rows and their chroma row) of two NV12 frames are equal,
// word by word where both frames allow it.
function sameRows(a, b, w, h) {
  const aligned = a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0 && w % 4 === 0;
  if (aligned) {
    const a32 = new Uint32Array(a.buffer, a.byteOffset, a.length >> 2);
    const b32 = new Uint32Array(b.buffer, b.byteOffset, b.length >> 2);
    const q = w >> 2;
    const chroma = (w * h) >> 2;
    return (p) => {
      for (let i = 2 * p * q, end = i + 2 * q; i < end; i++) if (a32[i] !== b32[i]) return false;
      for (let i = chroma + p * q, end = i + q; i < end; i++) if (a32[i] !== b32[i]) return false;
      return true;
    };
  }
  return (p) => {
    for (let i = 2 * p * w, end = i + 2 * w; i < end; i++) if (a[i] !== b[i]) return false;
    for (let i = w * h + p * w, end = i + w; i < end; i++) if (a[i] !== b[i]) return false;
    return true;
  };
}

// Rows y0..y1 (even) of a w x h NV12 frame into the same rows of an RGBA picture, one pixel for one.
function nv12RowsToRgba(src, w, h, y0, y1, k, out) {
  const out32 = new Uint32Array(out.buffer, out.byteOffset, w * h);
  for (let y = y0; y < y1; y++) {
    const row = y * w;
    const c = w * h + (y >> 1) * w;
    for (let x = 0; x < w; x++) {
      const cx = c + (x & ~1);
      out32[row + x] = rgbaOf(src[row + x], src[cx] - 128, src[cx + 1] - 128, k);
    }
  }
}

// Converts NV12 frames to RGB with WebGL2 (or in the page, row by row, where WebGL is missing); `canvas`
// holds the last converted frame.
const SOFTWARE_RENDERER = /swiftshader|llvmpipe|softpipe|software/i;

export class NV12NaPlaca {
  // `softwareGl` keeps WebGL even when the engine only emulates it, for checking the program's colours.
  constructor({ softwareGl = false } = {}) {
    this.canvas = new OffscreenCanvas(2, 2);
    this.w = 0;
    this.h = 0;
    this.bytes = null;
    this.ctx2d = null;
    const gl = this.canvas.getContext('webgl2', {
      alpha: false,
      antialias: false,
      depth: false,
      preserveDrawingBuffer: true,
    });
    this.gl = gl;
    if (!gl) {
      this.#withoutGl();
      return;
    }
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
    if (!softwareGl && SOFTWARE_RENDERER.test(renderer)) {
      this.#withoutGl('NV12 convertido na página, só as linhas que mudaram (WebGL só em software)');
      return;
    }
    logPath(renderer ? `WebGL2 (${renderer})` : 'WebGL2');

    const program = gl.createProgram();
    for (const [type, text] of [
      [gl.VERTEX_SHADER, VERTEX],
      [gl.FRAGMENT_SHADER, FRAGMENT],
    ]) {
      const shader = gl.createShader(type);
      gl.shaderSource(shader, text);
      gl.compileShader(shader);
      gl.attachShader(program, shader);
    }
    gl.linkProgram(program);
    gl.useProgram(program);

    const corners = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, corners);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const p = gl.getAttribLocation(program, 'p');
    gl.enableVertexAttribArray(p);
    gl.vertexAttribPointer(p, 2, gl.FLOAT, false, 0, 0);

    this.ty = this.#texture(0);
    this.tuv = this.#texture(1);
    gl.uniform1i(gl.getUniformLocation(program, 'ty'), 0);
    gl.uniform1i(gl.getUniformLocation(program, 'tuv'), 1);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  }

  #texture(unit) {
    const gl = this.gl;
    const tex = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return tex;
  }

  #withoutGl(why = 'NV12 convertido na página, só as linhas que mudaram (sem WebGL)') {
    this.gl = null;
    // A canvas whose WebGL context failed or was lost cannot take another kind of context.
    this.canvas = new OffscreenCanvas(2, 2);
    this.ctx2d = this.canvas.getContext('2d', { alpha: false });
    this.w = 0;
    this.h = 0;
    logPath(why);
  }

  // Without a graphics card the page converts only the rows that differ from the frame it converted last: a
  // screen mostly stands still, and the engine's own drawing of a whole 1920x1080 NV12 VideoFrame costs this
  // machine 30-60 ms on the page's thread, against about 2 ms to compare the frame and a fraction of
  // that per changed row.
  #drawChangedRows(buf, offset, w, h) {
    const size = (w * h * 3) / 2;
    if (w !== this.w || h !== this.h) {
      this.w = w;
      this.h = h;
      this.canvas.width = w;
      this.canvas.height = h;
      this.image = new ImageData(w, h);
      this.held = null;
    }
    const now = new Uint8Array(buf, offset, size);
    const fresh = !this.held;
    if (fresh) this.held = new Uint8Array(size);
    const same = sameRows(now, this.held, w, h);
    let from = -1;
    for (let pair = 0; pair <= h / 2; pair++) {
      const changed = pair < h / 2 && (fresh || !same(pair));
      if (changed && from < 0) from = pair;
      if (!changed && from >= 0) {
        nv12RowsToRgba(now, w, h, 2 * from, 2 * pair, NV12_K, this.image.data);
        this.held.set(now.subarray(2 * from * w, 2 * pair * w), 2 * from * w);
        this.held.set(now.subarray(w * h + from * w, w * h + pair * w), w * h + from * w);
        this.ctx2d.putImageData(this.image, 0, 0, 0, 2 * from, w, 2 * (pair - from));
        from = -1;
      }
    }
  }

  // Converts the w × h NV12 frame that starts at byte `offset` of `buf` into the canvas.
  desenhar(buf, offset, w, h) {
    if (this.gl && this.gl.isContextLost()) this.#withoutGl();
    if (!this.gl) {
      this.#drawChangedRows(buf, offset, w, h);
      return;
    }
    const gl = this.gl;
    if (w !== this.w || h !== this.h) {
      this.w = w;
      this.h = h;
      this.canvas.width = w;
      this.canvas.height = h;
      gl.viewport(0, 0, w, h);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.ty);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, w, h, 0, gl.RED, gl.UNSIGNED_BYTE, null);
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, this.tuv);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RG8, w / 2, h / 2, 0, gl.RG, gl.UNSIGNED_BYTE, null);
    }
    // A view over the shared memory itself: the planes are uploaded from it without a copy.
    if (!this.bytes || this.bytes.buffer !== buf) this.bytes = new Uint8Array(buf);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.ty);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.RED, gl.UNSIGNED_BYTE, this.bytes, offset);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.tuv);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w / 2, h / 2, gl.RG, gl.UNSIGNED_BYTE, this.bytes, offset + w * h);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }
}

// The camera's frames are turned into pictures off the page's thread. The engine's own drawing of a YUV
// VideoFrame costs this machine 30-60 ms for 1920x1080 on the page's thread, while copying the planes out
// takes under a millisecond and the conversion below about 15 ms in a worker; the page then only draws an
// RGB bitmap. Frames of a format it does not know go to the page as they came.

// Integer YUV -> RGB coefficients (scaled by 2^16) for a VideoFrame colour space.
export function yuvCoefficients(colorSpace) {
  const matrix = colorSpace?.matrix;
  const [kr, kb] =
    matrix === 'bt709' ? [0.2126, 0.0722] : matrix === 'bt2020-ncl' ? [0.2627, 0.0593] : [0.299, 0.114];
  const kg = 1 - kr - kb;
  const full = colorSpace?.fullRange === true;
  const ys = full ? 1 : 255 / 219;
  const cs = full ? 1 : 255 / 224;
  const f = (v) => Math.round(v * 65536);
  return {
    y: f(ys),
    yOffset: full ? 0 : 16,
    rv: f(2 * (1 - kr) * cs),
    gu: f(((2 * kb * (1 - kb)) / kg) * cs),
    gv: f(((2 * kr * (1 - kr)) / kg) * cs),
    bu: f(2 * (1 - kb) * cs),
  };
}

// One pixel from its luma and centred chroma, as the RGBA word of a little-endian Uint32Array.
export function rgbaOf(luma, u, v, k) {
  const yy = (luma - k.yOffset) * k.y + 32768;
  let r = (yy + k.rv * v) >> 16;
  let g = (yy - k.gu * u - k.gv * v) >> 16;
  let b = (yy + k.bu * u) >> 16;
  r = r < 0 ? 0 : r > 255 ? 255 : r;
  g = g < 0 ? 0 : g > 255 ? 255 : g;
  b = b < 0 ? 0 : b > 255 ? 255 : b;
  return 0xff000000 | (b << 16) | (g << 8) | r;
}

// Converts planar I420 or semi-planar NV12 bytes (`layout`: [{offset, stride}] per plane as VideoFrame.copyTo
// reports it) of a w x h frame into `out` (RGBA, dw x dh), sampling the nearest source pixel, or the mean of
// a 2x2 block of luma where the picture shrinks to half or less.
export function yuvToRgba(src, layout, format, w, h, k, out, dw, dh) {
  const out32 = new Uint32Array(out.buffer, out.byteOffset, dw * dh);
  const yPlane = layout[0];
  const nv12 = format === 'NV12';
  const uPlane = layout[1];
  const vPlane = nv12 ? layout[1] : layout[2];
  const cStep = nv12 ? 2 : 1;
  const vShift = nv12 ? 1 : 0;
  const box = w >= 2 * dw && h >= 2 * dh;
  const maxX = w - (box ? 2 : 1);
  const maxY = h - (box ? 2 : 1);
  let i = 0;
  for (let y = 0; y < dh; y++) {
    const sy = Math.min(maxY, Math.floor(((y + 0.5) * h) / dh - (box ? 1 : 0.5)) | 0);
    const syc = sy < 0 ? 0 : sy;
    const yRow = yPlane.offset + syc * yPlane.stride;
    const cRow = syc >> 1;
    const uRow = uPlane.offset + cRow * uPlane.stride;
    const vRow = vPlane.offset + cRow * vPlane.stride + vShift;
    for (let x = 0; x < dw; x++) {
      let sx = Math.floor(((x + 0.5) * w) / dw - (box ? 1 : 0.5)) | 0;
      sx = sx < 0 ? 0 : sx > maxX ? maxX : sx;
      let luma = src[yRow + sx];
      if (box) luma = (luma + src[yRow + sx + 1] + src[yRow + yPlane.stride + sx] + src[yRow + yPlane.stride + sx + 1] + 2) >> 2;
      const c = (sx >> 1) * cStep;
      out32[i++] = rgbaOf(luma, src[uRow + c] - 128, src[vRow + c] - 128, k);
    }
  }
}

// The worker: reads the track's frames and answers each with a bitmap no larger than asked. It reads the next
// frame only once the page has taken the last bitmap, so a busy page skips frames (the track keeps only the
// newest) instead of finding a queue of bitmaps, and no conversion is spent on a frame nobody would see.
function cameraWorker() {
  let most = [1920, 1080];
  let image = null;
  let bytes = null;
  let taken = null;
  const post = (message, transfer) =>
    new Promise((resolve) => {
      taken = resolve;
      postMessage(message, transfer);
    });
  onmessage = async (e) => {
    if (e.data.most) most = e.data.most;
    if (e.data.taken) taken?.();
    if (!e.data.readable) return;
    const reader = e.data.readable.getReader();
    let first = true;
    for (;;) {
      let result;
      try {
        result = await reader.read();
      } catch {
        break;
      }
      if (result.done) break;
      // The page learns at once that frames flow, before the first conversion on a busy machine ends.
      if (first) postMessage({ flowing: true });
      first = false;
      const frame = result.value;
      if (frame.format !== 'I420' && frame.format !== 'NV12') {
        await post({ frame }, [frame]);
        continue;
      }
      let bitmap = null;
      try {
        const w = frame.visibleRect?.width ?? frame.codedWidth;
        const h = frame.visibleRect?.height ?? frame.codedHeight;
        const scale = Math.min(1, most[0] / w, most[1] / h);
        const dw = Math.max(2, Math.round(w * scale));
        const dh = Math.max(2, Math.round(h * scale));
        const size = frame.allocationSize();
        if (!bytes || bytes.length < size) bytes = new Uint8Array(size);
        const layout = await frame.copyTo(bytes);
        if (!image || image.width !== dw || image.height !== dh) image = new ImageData(dw, dh);
        yuvToRgba(bytes, layout, frame.format, w, h, yuvCoefficients(frame.colorSpace), image.data, dw, dh);
        bitmap = await createImageBitmap(image);
      } catch {
        // A frame that cannot be read is skipped; the next one follows.
      } finally {
        frame.close();
      }
      if (bitmap) await post({ bitmap }, [bitmap]);
    }
    postMessage({ done: true });
  };
}

let cameraWorkerUrl = null;
function startCameraWorker() {
  if (typeof Worker === 'undefined' || typeof MediaStreamTrackProcessor === 'undefined') return null;
  cameraWorkerUrl ||= URL.createObjectURL(
    new Blob([`${yuvCoefficients}\n${rgbaOf}\n${yuvToRgba}\n(${cameraWorker})();`], { type: 'text/javascript' }),
  );
  try {
    return new Worker(cameraWorkerUrl);
  } catch {
    return null;
  }
}

// Output frames a new wish for the screen's size must hold before the capture is asked for it.
const SIZE_WISH_FRAMES = 8;

export class VideoSource {
  // The converter of the last native feed; like `label` and `rotate` it outlives stop().
  #gpu = null;
  // The largest picture the camera's frames are converted to: at most the output's size, and no wider than
  // the scene draws the camera (a frame is never enlarged).
  most = [1920, 1080];
  #output = [1920, 1080];

  constructor(kind) {
    this.kind = kind;
    this.stream = null;
    this.latest = null;
    this.video = null;
    this.reader = null;
    this.worker = null;
    // Set once the camera worker has read a frame of the current stream.
    this.flowing = false;
    this.rotate = 0;
    this.rotCanvas = null;
    this.rotVersion = -1;
    this.version = 0;
    this.label = '';
    this.onEnded = null;
    this.native = null;
  }

  get raw() {
    if (this.native) return this.quadroNativo();
    if (this.latest) return this.latest;
    if (this.video && this.video.readyState >= 2) return this.video;
    return null;
  }

  get rawSize() {
    if (this.native) {
      const frame = this.quadroNativo();
      return frame ? [frame.width, frame.height] : [0, 0];
    }
    if (this.latest) return [this.latest.displayWidth ?? this.latest.width, this.latest.displayHeight ?? this.latest.height];
    if (this.video) return [this.video.videoWidth, this.video.videoHeight];
    return [0, 0];
  }

  get frame() {
    const raw = this.raw;
    if (!raw || this.rotate === 0) return raw;
    const [w, h] = this.rawSize;
    const turned = this.rotate % 180 !== 0;
    const rw = turned ? h : w;
    const rh = turned ? w : h;
    if (!this.rotCanvas) {
      this.rotCanvas = new OffscreenCanvas(rw, rh);
    } else if (this.rotCanvas.width !== rw || this.rotCanvas.height !== rh) {
      this.rotCanvas.width = rw;
      this.rotCanvas.height = rh;
      // Resizing wiped the canvas: draw again, or the picture would stay blank until the next frame.
      this.rotVersion = -1;
    }
    if (this.rotVersion !== this.version) {
      const ctx = this.rotCanvas.getContext('2d');
      ctx.save();
      ctx.translate(rw / 2, rh / 2);
      ctx.rotate((this.rotate * Math.PI) / 180);
      ctx.drawImage(raw, -w / 2, -h / 2, w, h);
      ctx.restore();
      this.rotVersion = this.version;
    }
    return this.rotCanvas;
  }

  get width() {
    const [w, h] = this.rawSize;
    return this.rotate % 180 !== 0 ? h : w;
  }

  get height() {
    const [w, h] = this.rawSize;
    return this.rotate % 180 !== 0 ? w : h;
  }

  async setStream(stream, label = '') {
    this.stop();
    this.flowing = false;
    this.stream = stream;
    this.label = label;
    const track = stream.getVideoTracks()[0];
    if (!track) return;
    track.addEventListener('ended', () => {
      // A stream that was replaced meanwhile no longer concerns this source.
      if (this.stream !== stream) return;
      this.stop();
      if (this.onEnded) this.onEnded();
    });
    if (typeof MediaStreamTrackProcessor !== 'undefined') {
      const processor = new MediaStreamTrackProcessor({ track, maxBufferSize: 1 });
      const worker = startCameraWorker();
      if (worker) {
        this.worker = worker;
        worker.onmessage = (e) => this.#fromWorker(worker, e.data);
        try {
          worker.postMessage({ readable: processor.readable, most: this.most }, [processor.readable]);
          return;
        } catch {
          worker.terminate();
          this.worker = null;
        }
      }
      const reader = processor.readable.getReader();
      this.reader = reader;
      this.#readFrames(reader);
      return;
    }
    this.#playVideo(stream);
  }

  #playVideo(stream) {
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    video.play().catch(() => {});
    this.video = video;
    if (typeof video.requestVideoFrameCallback === 'function') {
      const presented = () => {
        if (this.video !== video) return;
        this.version++;
        video.requestVideoFrameCallback(presented);
      };
      video.requestVideoFrameCallback(presented);
    }
  }

  // The engine can hand out a live track whose frames reach a video element but never a track processor
  // (seen with the stored camera reopened after the page started again): the same stream is then read
  // through a video element, which costs the page more but shows the picture. False when there is nothing
  // to switch.
  readThroughVideo() {
    if (!this.stream || this.video || (!this.worker && !this.reader)) return false;
    if (this.worker) {
      this.worker.terminate();
      this.worker = null;
    }
    const reader = this.reader;
    this.reader = null;
    reader?.cancel().catch(() => {});
    if (this.latest) {
      this.latest.close();
      this.latest = null;
    }
    this.#playVideo(this.stream);
    return true;
  }

  // Runs while `reader` is this source's reader; every frame replaces (and closes) the previous one.
  async #readFrames(reader) {
    while (this.reader === reader) {
      let result;
      try {
        result = await reader.read();
      } catch {
        return;
      }
      if (result.done) return;
      if (this.reader !== reader) {
        result.value.close();
        return;
      }
      if (this.latest) this.latest.close();
      this.latest = result.value;
      this.version++;
    }
  }

  // Resolves true once the current stream has given this source a frame (converted or not yet), false when
  // `ms` pass without one or the stream is replaced meanwhile.
  async firstFrame(ms) {
    const stream = this.stream;
    const until = performance.now() + ms;
    while (stream && this.stream === stream) {
      if (this.width > 0 || this.flowing) return true;
      if (performance.now() >= until) return false;
      await sleep(50);
    }
    return false;
  }

  setMost(w, h) {
    this.#output = [w, h];
    this.#post([w, h]);
  }

  // The compositor says after each frame how many output pixels it drew per pixel of the camera's picture
  // (0: it did not draw the camera); the conversion follows in steps of 64 pixels, to the thumbnails' width
  // at least.
  wantScale(scale) {
    const [rw, rh] = this.rawSize;
    if (!(rw > 0) || !(rh > 0)) return;
    const [ow, oh] = this.#output;
    const w = Math.min(ow, Math.max(WIDTH_AT_LEAST, Math.ceil((rw * scale) / WIDTH_STEP) * WIDTH_STEP));
    this.#post([w, Math.min(oh, Math.ceil((w * rh) / rw))]);
  }

  #post(most) {
    if (most[0] === this.most[0] && most[1] === this.most[1]) return;
    this.most = most;
    this.worker?.postMessage({ most });
  }

  #fromWorker(worker, data) {
    const picture = data.bitmap ?? data.frame;
    if (this.worker !== worker) {
      picture?.close();
      return;
    }
    if (data.flowing) this.flowing = true;
    if (!picture) return;
    if (this.latest) this.latest.close();
    this.latest = picture;
    this.version++;
    worker.postMessage({ taken: true });
  }

  // Feeds the source from a native capture's buffer. `release` ends that capture (the caller's way of asking
  // the host); stop() calls it once, a later setNative() does not. `resize(w, h)` asks the capture for frames
  // that fit w×h (see wantSize).
  setNative(buffer, label = '', release = null, resize = null) {
    const gpu = this.native?.gpu ?? this.#gpu;
    // Cleared before stop(): the host already ended the previous capture when it started this one, and
    // releasing it now would stop the new capture.
    this.native = null;
    this.stop();
    this.native = {
      buf: buffer, u32: new Uint32Array(buffer, 0, HEADER_BYTES / 4), seq: 0, frame: null, gpu, release,
      resize, wish: null, wishFrames: 0, asked: null,
    };
    this.label = label;
  }

  // The compositor says after each output frame that showed the screen how large the whole frame would have
  // to be for its picture to be drawn pixel for pixel (the output's size at most: the capture never goes
  // beyond it). A frame of that size is copied instead of resampled, and costs the capture less too. The
  // capture is asked once the wish has held for a few frames, so that a scene change that moves the
  // picture asks once, not at every step; a wish the capture cannot meet (a window smaller than that) is
  // not asked again.
  wantSize(w, h) {
    const n = this.native;
    if (!n?.resize || !(w >= 2) || !(h >= 2)) return;
    const [cw, ch] = this.rawSize;
    const wish = `${w}x${h}`;
    if ((Math.abs(cw - w) <= 2 && Math.abs(ch - h) <= 2) || wish === n.asked) {
      n.wish = null;
      return;
    }
    if (wish !== n.wish) {
      n.wish = wish;
      n.wishFrames = 0;
    }
    if (++n.wishFrames < SIZE_WISH_FRAMES) return;
    n.asked = wish;
    n.wish = null;
    // A pixel over: the capture keeps the picture's shape and rounds its sides down to even numbers.
    Promise.resolve()
      .then(() => n.resize(w + 1, h + 1))
      .catch(() => {});
  }

  quadroNativo() {
    const n = this.native;
    if (!n) return null;
    // A buffer the host has closed reads as undefined: no new frame.
    const seq = n.u32[word(OFFSET_SEQUENCE)];
    if (!seq || seq === n.seq) return n.frame;
    const slot = n.u32[word(OFFSET_SLOT)];
    const w = n.u32[word(OFFSET_WIDTH)];
    const h = n.u32[word(OFFSET_HEIGHT)];
    const capacity = n.u32[word(OFFSET_CAPACITY)];
    const offset = HEADER_BYTES + slot * capacity;
    // A header that does not describe a frame inside the buffer is not drawn.
    if (!(w >= 2 && h >= 2) || offset + (w * h * 3) / 2 > n.buf.byteLength) return n.frame;
    if (!n.gpu) n.gpu = new NV12NaPlaca();
    this.#gpu = n.gpu;
    n.gpu.desenhar(n.buf, offset, w, h);
    n.seq = seq;
    n.frame = n.gpu.canvas;
    this.version++;
    return n.frame;
  }

  stop() {
    if (this.native) {
      const { release } = this.native;
      this.native = null;
      try {
        const released = release?.();
        if (released && typeof released.catch === 'function') released.catch(() => {});
      } catch {
        // The capture's end does not change what the page does next.
      }
    }
    if (this.worker) {
      this.worker.terminate();
      this.worker = null;
    }
    const reader = this.reader;
    this.reader = null;
    if (reader) {
      try {
        reader.cancel().catch(() => {});
      } catch {
        // Already released.
      }
    }
    if (this.latest) {
      this.latest.close();
      this.latest = null;
    }
    if (this.video) {
      this.video.srcObject = null;
      this.video = null;
    }
    if (this.stream) {
      for (const track of this.stream.getTracks()) track.stop();
      this.stream = null;
    }
  }
}

export function captureCamera(deviceId, fps) {
  const video = { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: fps } };
  if (deviceId) video.deviceId = { exact: deviceId };
  return navigator.mediaDevices.getUserMedia({ audio: false, video });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The studio's own virtual camera ("Velko") and OBS's are never offered: the studio would film its output.
function ownVirtualCamera(label) {
  return /obs virtual camera/i.test(label) || label.toLowerCase() === 'velko';
}

export async function listDevices() {
  const media = navigator.mediaDevices;
  let devices = await media.enumerateDevices();
  const unnamed = () => devices.some((d) => !d.label);
  if (unnamed()) {
    // The engine hides names until access is granted; the host's automatic permission becomes active a
    // few milliseconds after the page has started.
    for (let tryNo = 0; tryNo < LABEL_TRIES && unnamed(); tryNo++) {
      if (tryNo > 0) await sleep(LABEL_WAIT_MS);
      try {
        const stream = await media.getUserMedia({ video: true, audio: true });
        for (const track of stream.getTracks()) track.stop();
      } catch {
        // Refused or no device: the names stay hidden.
      }
      devices = await media.enumerateDevices();
    }
  }
  return {
    cameras: devices.filter((d) => d.kind === 'videoinput' && !ownVirtualCamera(d.label)),
    mics: devices.filter((d) => d.kind === 'audioinput' && d.deviceId !== 'communications'),
  };
}
