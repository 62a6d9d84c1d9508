// Stand-in for the company portal: HTTPS on loopback under the portal's real host name, with a certificate made
// for the run. Endpoint families (conversa.mjs, demandas.mjs, …) plug their routes in; tests script answers per
// endpoint and read the request log.
//
//   import { startPortal, answer } from '../../support/portal/portal.mjs';
//   import { conversa } from '../../support/portal/conversa.mjs';
//   const portal = await startPortal({ families: [conversa()], token: 'tk' });
//   portal.browserArgs                      // Chromium flags: host name → loopback, certificate trusted
//   portal.script('POST', '/api/pradnel/conversa/pedaco', answer.status(400), answer.none());
//   portal.requests('POST', '/api/pradnel/conversa/pedaco')   // log entries of that endpoint
//   await portal.close();
//
// Families are objects { routes: [{ method, path, handle(request, portal), open }] } whose paths may hold
// ":name" parts (request.params); `open` routes (the login) skip the token check. A handler returns an answer
// (below) or a promise of one. A scripted answer for an endpoint is used once, before the handler; `always`
// replaces the handler until `reset`.
//
// Answers: { status, json } | { status, text } | { none: true } (the connection is dropped without a response),
// each optionally with `delayMs`. The `answer` helpers build them.
import https from 'node:https';
import { makeCertificate } from './certificate.mjs';

export const PORTAL_HOST = 'portal.vandrel.com.br';
const BODY_LIMIT = 64 * 1024 * 1024;

export const answer = {
  ok: (json = {}) => ({ status: 200, json: { ok: true, ...json } }),
  json: (json, status = 200) => ({ status, json }),
  status: (status, erro) => ({ status, json: erro === undefined ? {} : { ok: false, erro } }),
  none: () => ({ none: true }),
  unauthorized: () => ({ status: 401, json: { ok: false, erro: 'Sessão expirada.' } }),
};

function compile(path) {
  const names = [];
  const source = path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/:(\w+)/g, (_, n) => {
    names.push(n);
    return '([^/]+)';
  });
  return { regex: new RegExp(`^${source}$`), names };
}

async function readBody(req) {
  const parts = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > BODY_LIMIT) throw new Error('corpo grande demais');
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

// Parses JSON and multipart bodies into plain fields; files keep their name, type and bytes.
async function decodeBody(type, raw) {
  const out = { raw, json: undefined, form: undefined, files: undefined };
  if (type.startsWith('application/json')) {
    try {
      out.json = JSON.parse(raw.toString('utf8'));
    } catch {
      out.json = undefined;
    }
  } else if (type.startsWith('multipart/form-data')) {
    const data = await new Response(raw, { headers: { 'content-type': type } }).formData();
    out.form = {};
    out.files = {};
    for (const [name, value] of data) {
      if (typeof value === 'string') out.form[name] = value;
      else out.files[name] = { name: value.name, type: value.type, bytes: Buffer.from(await value.arrayBuffer()) };
    }
  }
  return out;
}

export async function startPortal({ families = [], token = null, host = PORTAL_HOST } = {}) {
  const certificate = makeCertificate(host);
  const routes = families.flatMap((f) => f.routes.map((r) => ({ ...r, ...compile(r.path) })));
  const scripted = new Map();
  const fixed = new Map();
  const log = [];
  const waiters = [];
  const key = (method, path) => `${method} ${path}`;

  function find(method, path) {
    for (const r of routes) {
      if (r.method !== method) continue;
      const m = r.regex.exec(path);
      if (m) return { route: r, params: Object.fromEntries(r.names.map((n, i) => [n, decodeURIComponent(m[i + 1])])) };
    }
    return null;
  }

  async function decide(request) {
    const found = find(request.method, request.path);
    if (!found) return answer.status(404, 'Rota desconhecida.');
    request.params = found.params;
    // Scripts may name the endpoint by its concrete path (…/tarefa/t7) or by its route (…/tarefa/:id).
    for (const k of [key(request.method, request.path), key(request.method, found.route.path)]) {
      const queue = scripted.get(k);
      if (queue?.length) return queue.shift();
    }
    for (const k of [key(request.method, request.path), key(request.method, found.route.path)]) {
      if (fixed.has(k)) return fixed.get(k);
    }
    if (token !== null && !found.route.open && request.headers.authorization !== `Bearer ${token}`) {
      return answer.unauthorized();
    }
    return found.route.handle(request, portal);
  }

  const server = https.createServer({ key: certificate.key, cert: certificate.cert }, async (req, res) => {
    const origin = req.headers.origin;
    const cors = origin
      ? { 'access-control-allow-origin': origin, vary: 'Origin', 'access-control-allow-credentials': 'true' }
      : {};
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        ...cors,
        'access-control-allow-methods': 'GET, POST, PATCH, DELETE',
        'access-control-allow-headers': 'authorization, content-type',
        ...(req.headers['access-control-request-private-network'] ? { 'access-control-allow-private-network': 'true' } : {}),
        'access-control-max-age': '600',
        connection: 'close',
      });
      res.end();
      return;
    }
    const url = new URL(req.url, `https://${host}`);
    const request = {
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      queryString: url.search.replace(/^\?/, ''),
      headers: req.headers,
      at: Date.now(),
    };
    let reply;
    try {
      Object.assign(request, await decodeBody(String(req.headers['content-type'] || ''), await readBody(req)));
      reply = await decide(request);
    } catch (e) {
      reply = answer.status(500, String(e?.message || e));
    }
    if (reply.delayMs) await new Promise((ok) => setTimeout(ok, reply.delayMs));
    request.status = reply.none ? 'none' : reply.status;
    log.push(request);
    for (const w of waiters.splice(0)) w();
    if (reply.none) {
      req.socket.destroy();
      return;
    }
    const text = reply.json !== undefined ? JSON.stringify(reply.json) : String(reply.text ?? '');
    res.writeHead(reply.status, {
      ...cors,
      'content-type': reply.json !== undefined ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8',
      'cache-control': 'no-store',
      // A fresh connection per request: Chromium silently retries a request that dies on a reused
      // connection, which would turn a scripted "no answer" into the next answer.
      connection: 'close',
    });
    res.end(text);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();

  const portal = {
    host,
    port,
    origin: `https://${host}`,
    spki: certificate.spki,
    certificate: certificate.cert,
    // Chromium reaches the real host name (the page's security policy names it) on this loopback port, and
    // trusts the run's certificate for it.
    browserArgs: [
      `--host-resolver-rules=MAP ${host}:443 127.0.0.1:${port}`,
      `--ignore-certificate-errors-spki-list=${certificate.spki}`,
    ],
    log,
    requests(method, path) {
      return log.filter((r) => (!method || r.method === method) && (!path || (path instanceof RegExp ? path.test(r.path) : r.path === path)));
    },
    script(method, path, ...answers) {
      const k = key(method, path);
      scripted.set(k, [...(scripted.get(k) ?? []), ...answers]);
    },
    always(method, path, reply) {
      fixed.set(key(method, path), reply);
    },
    reset() {
      scripted.clear();
      fixed.clear();
      log.length = 0;
    },
    // Resolves once a logged request satisfies `test` (checked on every new request).
    async waitFor(test, timeoutMs = 20000) {
      const limit = Date.now() + timeoutMs;
      for (;;) {
        const hit = log.find(test);
        if (hit) return hit;
        const left = limit - Date.now();
        if (left <= 0) throw new Error('o portal de prova não recebeu o pedido esperado');
        await new Promise((ok) => {
          const t = setTimeout(ok, left);
          waiters.push(() => {
            clearTimeout(t);
            ok();
          });
        });
      }
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
  return portal;
}
