// The path the virtual camera's frames take where the page holds a mirror of the camera's buffer: the page
// writes a 1280x720 I420 frame into a page-written buffer and commits it; the host must find every byte of
// that frame in its memory when the commit runs, and converts it to the camera's BGR. Real shell (the test
// host), real Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage } from '../../page/support/host.mjs';

let host;
let opened;
let page;

before(async () => {
  host = await startHost({ executable: process.env.VP_TEST_HOST_EXE });
  opened = await openPage(host);
  page = opened.page;
  await page.evaluate(async () => {
    const got = new Promise((res) => window.chrome.webview.addEventListener('sharedbufferreceived', res, { once: true }));
    await window.__CASCA__.invoke('test_buffer', { size: (1280 * 720 * 3) / 2, tag: 'vcam', pageWrites: true });
    const view = new Uint8Array((await got).getBuffer());
    // Frame n: its number in the first word, every later byte (n × 7) mod 256.
    window.writeFrame = (n) => {
      view.fill((n * 7) & 0xff);
      new DataView(view.buffer).setUint32(0, n, true);
    };
    window.commit = () => window.__CASCA__.invoke('test_commit', { width: 1280, height: 720, check: true });
  });
});

after(async () => {
  await opened?.close();
  await host?.stop();
});

test('commits sent without waiting for each other each find their own frame', async () => {
  const r = await page.evaluate(async () => {
    const answers = [];
    for (let n = 1; n <= 10; n++) {
      window.writeFrame(n);
      answers.push(window.commit());
    }
    return (await Promise.all(answers)).map((a) => [a.frame, a.intact, a.converted]);
  });
  assert.deepEqual(r, Array.from({ length: 10 }, (_, i) => [i + 1, true, true]));
});

test('camera-sized frames offered 30 times a second for 60 s all arrive whole before their commit', async () => {
  const r = await page.evaluate(async () => {
    const start = performance.now();
    const wrong = [];
    const answers = [];
    let committing = false;
    let skipped = 0;
    // As the bridge does: a frame that comes while the previous commit is in flight is skipped.
    for (let n = 1; performance.now() - start < 60000; n++) {
      const wait = start + (n * 1000) / 30 - performance.now();
      if (wait > 0) await new Promise((res) => setTimeout(res, wait));
      if (committing) {
        skipped++;
        continue;
      }
      committing = true;
      window.writeFrame(100 + n);
      answers.push(
        window.commit().then((a) => {
          committing = false;
          if (a.frame !== 100 + n || !a.intact || !a.converted) wrong.push([n, a]);
        }),
      );
    }
    await Promise.all(answers);
    return { wrong: wrong.slice(0, 5), count: wrong.length, commits: answers.length, skipped };
  });
  assert.equal(r.count, 0, JSON.stringify(r.wrong));
  assert.ok(r.commits > 0);
  console.log(`commits ${r.commits}, skipped while one was in flight ${r.skipped}`);
});
