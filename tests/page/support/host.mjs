// Starts the host with --servir, opens its page in Chromium (playwright-core, the machine's /usr/bin/chromium)
// with the shell's runtime injected before any page script, exactly as the window shell does, and stops it all.
//
//   import { startHost, openPage } from '../support/host.mjs';
//   const host = await startHost();                 // the real host (or { executable } for another one)
//   const { page, close } = await openPage(host);   // /index.html with window.__CASCA__ in place
//   ...; await close(); await host.stop();
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, cpSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The host executable: $VP_HOST_EXE (set by ctest), else the default build's.
export function hostExecutable() {
  return process.env.VP_HOST_EXE || join(ROOT, 'build/host/vandrel_pradnel');
}

// Starts `executable --servir` in a folder of its own and waits for its JSON line:
// { origin, socket, secret, runtime, dir (the program's folder), process, exited, stdout, stop() }.
// `files` are written into that folder first (relative path -> text), e.g. a "dados/teste/settings.json".
export async function startHost({ executable = hostExecutable(), args = [], env = {}, files = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vp-host-'));
  const exe = join(dir, 'host');
  cpSync(executable, exe);
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, rel)), { recursive: true });
    writeFileSync(join(dir, rel), text);
  }
  const child = spawn(exe, ['--servir', ...args], {
    cwd: dir,
    env: { ...process.env, COMPUTERNAME: 'teste', LOCALAPPDATA: join(dir, 'local'), ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((res) => child.once('exit', (code, signal) => res({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((res) => lines.once('line', res)),
    exited.then(({ code }) => {
      throw new Error(`o host terminou antes de servir (código ${code})`);
    }),
  ]);
  const info = JSON.parse(first);
  const stdout = [];
  lines.on('line', (l) => stdout.push(l));
  return {
    ...info,
    dir,
    process: child,
    exited,
    stdout,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const r = await exited;
      rmSync(dir, { recursive: true, force: true });
      return r;
    },
  };
}

// Launches Chromium with a fresh profile, injects the host's runtime and opens `path` of the host's page.
// `prepare(context)` runs before the page opens (routes, listeners); `env` goes to the browser (DISPLAY).
export async function openPage(
  host,
  { path = '/index.html', headless = true, launchArgs = [], env = undefined, prepare = null } = {},
) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless,
    args: [...CHROMIUM_ARGS, ...launchArgs],
    ...(env ? { env: { ...process.env, ...env } } : {}),
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.grantPermissions(['camera', 'microphone', 'clipboard-read', 'clipboard-write'], {
    origin: host.origin,
  });
  await context.addInitScript({ content: host.runtime });
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const response = await page.goto(host.origin + path);
  return {
    browser,
    context,
    page,
    response,
    async close() {
      await browser.close();
    },
  };
}
