// Settings through the real host: prova runs of the program (with Chromium) that use window.velko, with
// their own home, configuration and data folders. The program is copied into a temporary folder, so its
// portable data folder ("dados" beside it) belongs to this test alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const HOST = process.env.VP_HOST;
let dir;
let program;
let dataFile;

before(() => {
  assert.ok(HOST && fs.existsSync(HOST), 'VP_HOST must name the built program');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vp-settings-host-'));
  fs.mkdirSync(path.join(dir, 'programa'));
  program = path.join(dir, 'programa', 'vandrel_pradnel');
  fs.copyFileSync(HOST, program);
  fs.chmodSync(program, 0o755);
  dataFile = path.join(dir, 'programa', 'dados', 'PC-TESTE', 'settings.json');
});

after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Runs the program with a prova expression; resolves with the value it reported.
function prova(expression, { configHome = 'config' } = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: path.join(dir, 'home'),
    XDG_CONFIG_HOME: path.join(dir, configHome),
    XDG_DATA_HOME: path.join(dir, 'data'),
    LOCALAPPDATA: path.join(dir, 'local'),
    COMPUTERNAME: 'PC-TESTE',
    // No desktop: no display, no session bus, so the folder picker has nothing to show.
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vp-sem-barramento',
    TMPDIR: dir,
  };
  return new Promise((resolve, reject) => {
    const child = spawn(program, [`--eval=${expression}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 90_000);
    child.on('close', (code) => {
      clearTimeout(timer);
      const line = stdout.split('\n').find((l) => l.startsWith('[prova] '));
      if (code !== 0 || !line) {
        reject(new Error(`exit ${code}; stdout: ${stdout}; stderr: ${stderr.slice(-2000)}`));
        return;
      }
      resolve(JSON.parse(line.slice('[prova] '.length)));
    });
  });
}

// The page may or may not load the bridge itself; importing it again returns the same module.
const withVelko = (body) => `(async () => { await import('/js/bridge-vorlen.js'); const v = window.velko; ${body} })()`;

const readSaved = () => JSON.parse(fs.readFileSync(dataFile, 'utf8'));

test('the stream key is clear through the bridge, sealed on disk, and read back by a new run', async () => {
  const out = await prova(
    withVelko(`
      const out = {};
      out.set = await v.settings.set({ stream: { key: 'x' }, ui: { tema: 'escuro' }, extra: { a: [1, 2] } });
      out.get = await v.settings.get();
      try { await window.__CASCA__.invoke('settings_set', {}); out.semPatch = null; }
      catch (e) { out.semPatch = String(e); }
      out.nulo = await v.settings.set({ ui: null, output: { fps: null } });
      out.vazio = await v.settings.set({});
      out.depois = await v.settings.get();
      return out;`),
  );
  assert.equal(out.set.stream.key, 'x');
  assert.equal('keyEnc' in out.set.stream, false);
  assert.deepEqual(out.get, out.set);
  assert.equal(out.set.output.width, 1920);

  // Without a patch: the shell's own argument rejection, naming the argument.
  assert.equal(typeof out.semPatch, 'string');
  assert.match(out.semPatch, /patch/);

  // Null members stay, as null.
  assert.equal(out.nulo.ui, null);
  assert.equal('ui' in out.nulo, true);
  assert.equal(out.nulo.output.fps, null);
  // An empty patch answers the unchanged settings, and the answer is what the next get returns.
  assert.deepEqual(out.vazio, out.nulo);
  assert.deepEqual(out.depois, out.vazio);

  const text = fs.readFileSync(dataFile, 'utf8');
  const saved = JSON.parse(text);
  assert.equal(typeof saved.stream.keyEnc, 'string');
  assert.match(saved.stream.keyEnc, /^[A-Za-z0-9+/]+=*$/);
  assert.equal('key' in saved.stream, false);
  assert.equal(text.includes('"x"'), false);
  assert.equal(saved.ui, null);
  assert.deepEqual(saved.extra, { a: [1, 2] });
  assert.equal(text, JSON.stringify(saved, null, 2) + '\n');

  const key = fs.statSync(path.join(dir, 'config', 'vandrel-pradnel', 'chave'));
  assert.equal(key.mode & 0o777, 0o600);
  assert.equal(key.size, 32);

  // A file edited between runs: its unknown members are kept, and an empty patch rewrites it whole.
  fs.writeFileSync(dataFile, JSON.stringify({ ...saved, manual: { b: true } }));
  const again = await prova(withVelko(`return [await v.settings.get(), await v.settings.set({})];`));
  assert.equal(again[0].stream.key, 'x');
  assert.deepEqual(again[0].manual, { b: true });
  assert.deepEqual(again[1], again[0]);
  const rewritten = fs.readFileSync(dataFile, 'utf8');
  assert.match(rewritten, /\n  "manual": \{\n    "b": true\n  \},\n/);
});

test('a settings file under another user\'s key loads with an empty key and the next save drops it', async () => {
  if (!fs.existsSync(dataFile)) {
    await prova(withVelko(`return await v.settings.set({ stream: { key: 'x' }, portal: { token: 't' } });`));
  } else {
    await prova(withVelko(`return await v.settings.set({ portal: { token: 't' } });`));
  }
  assert.equal(typeof readSaved().stream.keyEnc, 'string');
  assert.equal(typeof readSaved().portal.tokenEnc, 'string');

  const out = await prova(
    withVelko(`return { get: await v.settings.get(), pasta: await v.settings.pickFolder(),
                        set: await v.settings.set({}) };`),
    { configHome: 'config-de-outro-usuario' },
  );
  assert.equal(out.get.stream.key, '');
  assert.equal(out.get.portal.token, '');
  assert.equal(out.pasta, null);
  assert.deepEqual(out.set, out.get);
  const saved = readSaved();
  assert.equal('keyEnc' in saved.stream, false);
  assert.equal('key' in saved.stream, false);
  assert.equal('tokenEnc' in saved.portal, false);
});
