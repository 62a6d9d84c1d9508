// Stand-ins for what the window shell gives the page: the script bridge window.__CASCA__ and the
// shared-buffer events of window.chrome.webview. Each loadBridge() runs a fresh copy of the bridge module.

let copies = 0;

export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every queued promise reaction run.
export async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export async function loadBridge() {
  const calls = [];
  const answers = new Map(); // command name → function(args) returning a value or a promise
  const listens = []; // { name, handler, unlisten: deferred, unlistened: count }
  const casca = {
    invoke(cmd, args, options) {
      calls.push(options === undefined ? { cmd, args } : { cmd, args, options });
      const answer = answers.get(cmd);
      return Promise.resolve(answer ? answer(args) : null);
    },
    listen(name, handler) {
      const entry = { name, handler, unlisten: deferred(), unlistened: 0 };
      listens.push(entry);
      return entry.unlisten.promise;
    },
  };
  const handlers = new Map();
  const webview = {
    addEventListener(type, fn) {
      if (!handlers.has(type)) handlers.set(type, []);
      handlers.get(type).push(fn);
    },
    removeEventListener(type, fn) {
      handlers.set(
        type,
        (handlers.get(type) || []).filter((f) => f !== fn),
      );
    },
  };
  const postBuffer = (tag, buffer) => {
    const event = { additionalData: { velko: tag }, getBuffer: () => buffer };
    for (const fn of handlers.get('sharedbufferreceived') || []) fn(event);
  };
  globalThis.window = { __CASCA__: casca, chrome: { webview } };
  await import(new URL(`../../../page/js/bridge-vorlen.js?copia=${++copies}`, import.meta.url));
  const velko = globalThis.window.velko;
  return { velko, calls, answers, listens, postBuffer, handlers };
}
