// The bare comparator of the protected browser login: playwright-core alone,
// the same launch switches, navigation, fill and submit as the driver, with no
// checks. Usage: node browser_bare.mjs <origin> <spki> <count>; prints one
// line per login with its wall time in milliseconds.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = require(path.join(here, '..', 'testing', 'browser', 'playwright.cjs'));
const [origin, spki, count] = process.argv.slice(2);
const host = new URL(origin).hostname;

for (let i = 0; i < Number(count); ++i) {
  const started = performance.now();
  const browser = await chromium.launch({
    headless: true,
    args: [`--ignore-certificate-errors-spki-list=${spki}`, `--host-resolver-rules=MAP ${host} 127.0.0.1`,
      '--no-proxy-server', '--disable-quic'],
  });
  const context = await browser.newContext({ serviceWorkers: 'block', acceptDownloads: false });
  const page = await context.newPage();
  await page.goto(`${origin}/v/bench/login`, { waitUntil: 'domcontentloaded' });
  await page.locator('#user').fill('alice');
  await page.locator('#pass').fill('bench-value');
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${origin}/v/bench/submit` && r.request().method() === 'POST'),
    page.locator('#login').evaluate((f) => f.requestSubmit()),
  ]);
  if (response.status() !== 200) throw new Error('bad status');
  await context.close();
  await browser.close();
  console.log((performance.now() - started).toFixed(1));
}
