// The build copies the page's third-party files from the installed npm modules; the copy
// script runs here in a scratch tree shaped like the repository.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { REPO } from '../support/page-server.js';

const FONT = 'node_modules/@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2';
const SDK = 'node_modules/livekit-client/dist/livekit-client.esm.mjs';

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vp-assets-'));
  fs.mkdirSync(path.join(dir, 'scripts'));
  fs.copyFileSync(path.join(REPO, 'scripts/page-assets'), path.join(dir, 'scripts/page-assets'));
  fs.chmodSync(path.join(dir, 'scripts/page-assets'), 0o755);
  return dir;
}

test('copies the font and the SDK byte for byte, and a second run changes nothing', () => {
  const dir = scratch();
  try {
    for (const f of [FONT, SDK]) {
      fs.mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
      fs.copyFileSync(path.join(REPO, f), path.join(dir, f));
    }
    execFileSync(path.join(dir, 'scripts/page-assets'));
    const font = path.join(dir, 'page/fonts/Manrope[wght].woff2');
    const sdk = path.join(dir, 'page/vendor/livekit-client.esm.mjs');
    assert.ok(fs.readFileSync(font).equals(fs.readFileSync(path.join(REPO, FONT))));
    assert.ok(fs.readFileSync(sdk).equals(fs.readFileSync(path.join(REPO, SDK))));
    const before = [fs.statSync(font).mtimeMs, fs.statSync(sdk).mtimeMs];
    execFileSync(path.join(dir, 'scripts/page-assets'));
    assert.deepEqual([fs.statSync(font).mtimeMs, fs.statSync(sdk).mtimeMs], before);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('fails with a message when the npm modules are missing', () => {
  const dir = scratch();
  try {
    assert.throws(() => execFileSync(path.join(dir, 'scripts/page-assets'), { stdio: 'pipe' }), (e) => {
      assert.match(String(e.stderr), /page-assets: falta .*manrope/);
      return e.status === 1;
    });
    assert.equal(fs.existsSync(path.join(dir, 'page')), false);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
