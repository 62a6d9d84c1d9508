// Opens the compositor test bench in the machine's Chromium, over the static page server.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from '../support/page-server.js';
import { launchBrowser } from '../support/browser.js';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function openBench() {
  const server = await startPageServer({ extra: { '/__prova/': path.join(here, 'harness') } });
  const browser = await launchBrowser({ width: 1280, height: 800 });
  const errors = [];
  browser.page.on('pageerror', (e) => errors.push(String(e)));
  browser.page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await browser.page.goto(`${server.url}/__prova/harness.html`);
  await browser.page.waitForFunction(() => window.T_READY === true);
  return {
    page: browser.page,
    errors,
    eval: (fn, arg) => browser.page.evaluate(fn, arg),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}
