// The shell's runtime: injected into the page before any page script. It gives the page the script bridge
// `window.__CASCA__` (invoke, listen) and `window.chrome.webview` with the "sharedbufferreceived" event, over
// one WebSocket to the host. The host replaces __CASCA_CONFIG__ with {"socket": <ws address>, "secret": <text>}.
//
// Wire form. Page to host: the first text message is {"secret"}; then {"id","cmd","args"} for a JSON call, or a
// binary frame [head length, 4 bytes little-endian][head JSON][raw body] whose head is {"id","cmd","headers"}
// for a raw-body call or {"buffer","offset"} for bytes the page wrote into a shared buffer. Host to page:
// {"id","ok","value"|"error"} results, {"event","payload"} events, {"buffer","size","additionalData"} a new
// shared buffer, {"buffer","closed"} its end, and binary [head length][{"buffer","offset"}][bytes] updates.
(function (config) {
  'use strict';
  // Only the studio page itself: not frames, not windows it opens (the projector), not other origins.
  const own = new URL(config.socket.replace(/^ws/, 'http')).origin;
  if (window.__CASCA__ || window.top !== window || window.opener || location.origin !== own) return;

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const pending = new Map(); // id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of handlers
  const buffers = new Map(); // buffer id -> {bytes: Uint8Array, tag}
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
      buffers.set(m.buffer, { bytes: new Uint8Array(ab), tag: m.additionalData && m.additionalData.velko });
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
    const b = buffers.get(head.buffer);
    if (!b) return;
    const bytes = new Uint8Array(ab, 4 + headLength);
    const offset = head.offset >>> 0;
    if (offset + bytes.length > b.bytes.length) return;
    b.bytes.set(bytes, offset);
  }

  // Bytes the page wrote into its page-to-host buffers reach the host right before the commit that reads them.
  function syncCameraBuffers() {
    for (const [id, b] of buffers) {
      if (b.tag === 'vcam') send(frame({ buffer: id, offset: 0 }, b.bytes));
    }
  }

  function invoke(cmd, argsOrBytes, options) {
    if (closedReason) return Promise.reject(closedReason);
    const id = nextId++;
    const promise = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    const bytes = asBytes(argsOrBytes);
    if (cmd === 'vcam_commit') syncCameraBuffers();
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

  Object.defineProperty(window, '__CASCA__', {
    value: Object.freeze({ invoke, listen }),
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
