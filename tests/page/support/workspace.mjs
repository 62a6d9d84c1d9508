// Opens the served studio page for a workspace module's test: the real host (--servir), the stand-in portal
// reached under its real host name, and the page's own controller held back, so that the test script imports
// the module under test and wires it itself.
import { openPage } from './host.mjs';

export async function openWorkspace(host, portal, { launchArgs = [], headless = true } = {}) {
  const opened = await openPage(host, { headless, launchArgs: [...portal.browserArgs, ...launchArgs] });
  await opened.context.route('**/js/app.js', (route) => route.abort());
  const errors = [];
  opened.page.on('pageerror', (e) => errors.push(String(e)));
  await fresh(opened.page);
  return { ...opened, errors };
}

// A fresh document of the page, without its controller.
export async function fresh(page) {
  await page.reload({ waitUntil: 'load', timeout: 60000 });
}
