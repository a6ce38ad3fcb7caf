// node demo_shot.mjs URL PORT OUT.png: in Debian's chromium, tests the connection to 127.0.0.1:PORT
// over TCP on the settings page at URL, saves a screenshot of the result at OUT.png and prints
// its path. Exits 1 unless the page says "Delivered". Used by dev/demo.sh.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [url, port, out] = process.argv.slice(2);
const chromiumPath = (process.env.PATH || '').split(':').map((d) => path.join(d, 'chromium'))
  .find((p) => fs.existsSync(p));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'webui-demo-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 360, height: 780 },
});
let text = '';
const page = context.pages()[0] || await context.newPage();
page.on('console', (message) => console.log(`   page console: ${message.text()}`));
try {
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('settings-file').textContent !== '…');
  await page.fill('#server_addr', '127.0.0.1');
  await page.fill('#server_port', port);
  await page.selectOption('#server_trans', 'tcp');
  await page.click('#test');
  await page.locator('#test-result')
    .filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ }).waitFor({ timeout: 150000 });
  text = await page.textContent('#test-result');
} catch (error) {
  text = 'no result: ' + error.message.split('\n')[0];
} finally {
  await page.screenshot({ path: out, fullPage: true });
  await context.close();
}
console.log(`   the page says: ${text}`);
console.log(`   screenshot: ${out}`);
process.exit(text.startsWith('Delivered') ? 0 : 1);
