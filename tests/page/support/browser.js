// Launches the machine's Chromium through playwright-core with a fresh profile: headless, or in a real
// window on the X display `display` (the two differ: a window without a graphics card has no WebGL).
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export async function launchBrowser({ width = 1440, height = 900, args = [], display = null } = {}) {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'vp-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: false, // the flag below selects the new headless mode explicitly
    viewport: { width, height },
    ...(display ? { env: { ...process.env, DISPLAY: display } } : {}),
    args: [
      ...(display ? [] : ['--headless=new']),
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-background-timer-throttling',
      '--disable-renderer-backgrounding',
      ...args,
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close().catch(() => {});
      await fs.rm(profile, { recursive: true, force: true });
    },
  };
}
