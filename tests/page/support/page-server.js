// Static stand-in for the host while it does not serve the page itself: serves page/ as the
// site root, /fonts/ and /vendor/ straight from the installed npm modules (the same files the
// build copies), and optional extra folders under their own prefixes (test harness pages).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../../..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.json': 'application/json',
};

const NPM_FILES = {
  '/fonts/Manrope[wght].woff2': 'node_modules/@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2',
  '/vendor/livekit-client.esm.mjs': 'node_modules/livekit-client/dist/livekit-client.esm.mjs',
};

function resolve(urlPath, extra) {
  if (NPM_FILES[urlPath]) return path.join(REPO, NPM_FILES[urlPath]);
  for (const [prefix, dir] of Object.entries(extra)) {
    if (urlPath.startsWith(prefix)) return safeJoin(dir, urlPath.slice(prefix.length));
  }
  return safeJoin(path.join(REPO, 'page'), urlPath === '/' ? 'index.html' : urlPath);
}

// Keeps every request inside its folder.
function safeJoin(dir, rel) {
  const full = path.resolve(dir, '.' + path.posix.normalize('/' + rel));
  return full.startsWith(path.resolve(dir) + path.sep) ? full : null;
}

// Starts the server on a free loopback port; resolves to { url, close }.
export async function startPageServer({ extra = {} } = {}) {
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = resolve(urlPath, extra);
    try {
      if (!file) throw new Error('fora');
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
