// The shell's runtime: injected into the page before any page script. It gives the page the script bridge
// `window.__CASCA__` (invoke, listen) and `window.chrome.webview` with the "sharedbufferreceived" event, over
// one WebSocket to the host. The host replaces __CASCA_CONFIG__ with {"socket": <ws address>, "secret": <text>,
// "version": <the program's version>}.
//
// The wire form of both directions is described in host/shell/wire.h. What the page's code never sees: a
// frame group of a shared buffer is applied whole and then acknowledged, which lets the host send the next
// (newest) one; a buffer the page writes goes to the host before every command that follows a change.
(function (config) {
  'use strict';
  // Only the studio page itself: not frames, not windows it opens (the projector), not other origins.
  const own = new URL(config.socket.replace(/^ws/, 'http')).origin;
  if (window.__CASCA__ || window.top !== window || window.opener || location.origin !== own) return;

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const pending = new Map(); // id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of handlers
  // buffer id -> {bytes: Uint8Array over the page's ArrayBuffer, out: the message carrying the page's bytes
  // to the host (page-written buffers only)}
  const buffers = new Map();
  const webview = new EventTarget();
  let nextId = 1;
  let closedReason = null;

  const socket = new WebSocket(config.socket);
  socket.binaryType = 'arraybuffer';
  const waiting = []; // messages sent before the socket opened
  socket.addEventListener('open', () => {
    socket.send(JSON.stringify({ secret: config.secret }));
    for (const m of waiting.splice(0)) socket.send(m);
  });
  socket.addEventListener('close', () => {
    closedReason = 'o canal com o programa foi fechado';
    for (const p of pending.values()) p.reject(closedReason);
    pending.clear();
  });
  socket.addEventListener('message', (e) => {
    if (typeof e.data === 'string') onText(e.data);
    else onBinary(e.data);
  });

  function send(message) {
    if (socket.readyState === WebSocket.CONNECTING) waiting.push(message);
    else socket.send(message);
  }

  function frame(head, body) {
    const headBytes = encoder.encode(JSON.stringify(head));
    const out = new Uint8Array(4 + headBytes.length + body.byteLength);
    new DataView(out.buffer).setUint32(0, headBytes.length, true);
    out.set(headBytes, 4);
    out.set(body, 4 + headBytes.length);
    return out;
  }

  function asBytes(v) {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  }

  function onText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m === null || typeof m !== 'object') return;
    if ('event' in m) {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler({ event: m.event, payload: m.payload });
        } catch (err) {
          setTimeout(() => {
            throw err;
          });
        }
      }
    } else if ('buffer' in m) {
      if (m.closed) {
        buffers.delete(m.buffer);
        return;
      }
      const ab = new ArrayBuffer(m.size);
      buffers.set(m.buffer, { bytes: new Uint8Array(ab), out: m.pageWrites ? outgoing(m.buffer, m.size) : null });
      const ev = new Event('sharedbufferreceived');
      const additionalData = m.additionalData;
      ev.additionalData = additionalData;
      ev.getBuffer = () => ab;
      webview.dispatchEvent(ev);
    } else if ('id' in m) {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    }
  }

  // A frame group: [[offset, length], ...] and their bytes one after the other, applied in one go so that
  // page code never sees a frame without its header or the other way round; then acknowledged. Bytes that
  // came compressed are inflated first into the buffer's own scratch space; the host sends nothing more of
  // that buffer until the acknowledgement, so groups still apply in order.
  function onBinary(ab) {
    if (ab.byteLength < 4) return;
    const headLength = new DataView(ab).getUint32(0, true);
    if (4 + headLength > ab.byteLength) return;
    let head;
    try {
      head = JSON.parse(decoder.decode(new Uint8Array(ab, 4, headLength)));
    } catch {
      return;
    }
    if (head === null || typeof head !== 'object' || !Number.isInteger(head.buffer) || !Array.isArray(head.ranges)) return;
    const acknowledge = () => send(JSON.stringify({ ack: head.buffer }));
    const body = new Uint8Array(ab, 4 + headLength);
    const b = buffers.get(head.buffer);
    const total = b ? rangesTotal(head.ranges, b.bytes.length) : -1;
    if (head.deflate !== true) {
      if (total >= 0 && total <= body.length) apply(b, head.ranges, body);
      acknowledge();
      return;
    }
    if (total < 0) {
      acknowledge();
      return;
    }
    if (!b.scratch || b.scratch.length < total) b.scratch = new Uint8Array(b.bytes.length);
    const scratch = b.scratch.subarray(0, total);
    inflate(body, scratch)
      .then((complete) => {
        if (complete && buffers.get(head.buffer) === b) apply(b, head.ranges, scratch);
      })
      .catch(() => {})
      .finally(acknowledge);
  }

  // How many bytes the ranges take, or -1 when one of them does not lie inside a buffer of `size` bytes.
  function rangesTotal(ranges, size) {
    let total = 0;
    for (const r of ranges) {
      if (!Array.isArray(r) || !Number.isInteger(r[0]) || !Number.isInteger(r[1]) || r[0] < 0 || r[1] < 0 || r[0] + r[1] > size) return -1;
      total += r[1];
    }
    return total;
  }

  function apply(b, ranges, body) {
    let at = 0;
    for (const [offset, length] of ranges) {
      b.bytes.set(body.subarray(at, at + length), offset);
      at += length;
    }
  }

  // Inflates raw deflate into `target`; true when it came out exactly that long. The browser's own
  // inflater is fed straight from memory and read chunk by chunk into place: going through a Blob made a
  // white 1080p frame take 50-80 ms to arrive instead of about 10.
  async function inflate(bytes, target) {
    const stream = new DecompressionStream('deflate-raw');
    const writer = stream.writable.getWriter();
    writer.write(bytes).catch(() => {});
    writer.close().catch(() => {});
    const reader = stream.readable.getReader();
    let at = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return at === target.length;
      if (value.length > target.length - at) {
        reader.cancel().catch(() => {});
        return false;
      }
      target.set(value, at);
      at += value.length;
    }
  }

  // The message that carries a whole page-written buffer to the host: its head is padded so that the bytes
  // start at a multiple of 8, and the bytes double as the copy the host already has.
  function outgoing(id, size) {
    let head = JSON.stringify({ buffer: id, offset: 0 });
    while ((4 + head.length) % 8) head += ' ';
    const out = new Uint8Array(4 + head.length + size);
    new DataView(out.buffer).setUint32(0, head.length, true);
    out.set(encoder.encode(head), 4);
    return out;
  }

  // Runs [from, to) of the pieces in which a differs from b (same length), word by word where possible.
  const PIECE = 16 * 1024;
  function changedRuns(a, b) {
    const runs = [];
    const aligned = a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0;
    const a32 = aligned ? new Int32Array(a.buffer, a.byteOffset, a.length >>> 2) : null;
    const b32 = aligned ? new Int32Array(b.buffer, b.byteOffset, b.length >>> 2) : null;
    for (let from = 0; from < a.length; from += PIECE) {
      const to = Math.min(a.length, from + PIECE);
      let differs = false;
      if (aligned) {
        const end = to >>> 2;
        for (let i = from >>> 2; i < end && !differs; i++) differs = a32[i] !== b32[i];
        for (let i = end << 2; i < to && !differs; i++) differs = a[i] !== b[i];
      } else {
        for (let i = from; i < to && !differs; i++) differs = a[i] !== b[i];
      }
      if (!differs) continue;
      if (runs.length && runs[runs.length - 1][1] === from) runs[runs.length - 1][1] = to;
      else runs.push([from, to]);
    }
    return runs;
  }

  // Bytes the page changed in its page-written buffers reach the host before the command that may read them:
  // only the pieces that changed since the host last got them (this browser sends some 70 MB/s at best), or
  // the whole buffer when most of it changed.
  function syncPageBuffers() {
    for (const [id, b] of buffers) {
      if (!b.out) continue;
      const copy = b.out.subarray(b.out.length - b.bytes.length);
      const runs = changedRuns(b.bytes, copy);
      if (!runs.length) continue;
      const changed = runs.reduce((n, [from, to]) => n + to - from, 0);
      if (2 * changed > b.bytes.length) {
        copy.set(b.bytes);
        send(b.out);
        continue;
      }
      for (const [from, to] of runs) {
        const part = b.bytes.subarray(from, to);
        copy.set(part, from);
        send(frame({ buffer: id, offset: from }, part));
      }
    }
  }

  function invoke(cmd, argsOrBytes, options) {
    if (closedReason) return Promise.reject(closedReason);
    const id = nextId++;
    const promise = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    const bytes = asBytes(argsOrBytes);
    syncPageBuffers();
    if (bytes) {
      const headers = {};
      const given = (options && options.headers) || {};
      for (const k of Object.keys(given)) headers[k.toLowerCase()] = String(given[k]);
      send(frame({ id, cmd: String(cmd), headers }, bytes));
    } else {
      send(JSON.stringify({ id, cmd: String(cmd), args: argsOrBytes === undefined ? {} : argsOrBytes }));
    }
    return promise;
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e) => handler(e);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  // The program's version, as the page asks the shell for it.
  function version() {
    return typeof config.version === 'string' ? Promise.resolve(config.version) : Promise.reject('versão desconhecida');
  }

  Object.defineProperty(window, '__CASCA__', {
    value: Object.freeze({ invoke, listen, version }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  if (!window.chrome) window.chrome = {};
  window.chrome.webview = {
    addEventListener: (type, fn, opts) => webview.addEventListener(type, fn, opts),
    removeEventListener: (type, fn, opts) => webview.removeEventListener(type, fn, opts),
  };
})(__CASCA_CONFIG__);
