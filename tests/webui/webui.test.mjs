// The settings page as an admin uses it, in Debian's chromium driven headless by playwright-core.
// browser_test.sh starts it inside the test's sandbox with:
//   WEBUI_URL     the page, as the program's first log line names it
//   WORK_DIR      receivers' files, the settings file
//   RECEIVER      tests/e2e/receiver.sh
//   SHOTS_DIR     where each step leaves its screenshot
//   TEST_PORT, STALL_PORT, FORWARD_PORT, FORWARD2_PORT, CLOSED_PORT, TLS_PORT   a syslog-ng
//                 receiver, a server that never answers (a relay that stalls), the forwarder's
//                 receivers for its two destinations, no server, and a TLS receiver whose
//                 certificate WORK_DIR/ca.pem signs
//   WEBUI_PID     the program's process, whose memory the body limits are checked on
//   PROXY_URL, PROXY_USER, PROXY_PASSWORD   the page behind nginx under /logging/, with basic
//                 authentication ("" without nginx)
// Every wait is bounded; no assertion is about time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const env = process.env;
const url = env.WEBUI_URL;
const shots = env.SHOTS_DIR;
const settingsFile = path.join(env.WORK_DIR, 'syslogclient.conf');
const WAIT = { timeout: 30000 };
const LONG_WAIT = { timeout: 150000 };

// Scripts from before the shared test lock wait for a lock of their own behind the library's.
const connectionTests = env.TAKES_CALLERS_LOCK === 'yes' ? {}
  : { skip: "this build's test script does not take its caller's lock; its tests cannot pass" };
// Where the forwarder side writes no status file, the library can only answer "unknown".
const STATUS_FILE = '/run/vorn-syslogclient.status';

let context;
let page;

function which(name) {
  for (const dir of (env.PATH || '').split(':')) {
    const candidate = path.join(dir, name);
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error(name + ' is not on PATH');
}

async function shot(name) {
  const file = path.join(shots, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  console.log('screenshot: ' + file);
}

// The test daemon's traces: its pidfile, control socket, source socket, or a process of this
// sandbox started with its pidfile.
function testDaemonLeft() {
  const pidfile = '/run/vorn-syslogclient-test/syslog-ng.pid';
  if ([pidfile, '/tmp/syslog-ng-test.ctl', '/var/run/test'].some((f) => fs.existsSync(f))) {
    return true;
  }
  const ownNs = fs.readlinkSync('/proc/self/ns/mnt');
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/ns/mnt`) !== ownNs) continue;
      const argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv.includes('--pidfile=' + pidfile)) return true;
    } catch (e) {
      // the process ended meanwhile
    }
  }
  return false;
}

async function setField(id, value) {
  await page.fill('#' + id, value);
  await page.press('#' + id, 'Tab');
}

// The peak of the program's resident memory, in KiB.
function peakKib() {
  const status = fs.readFileSync(`/proc/${env.WEBUI_PID}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+)/m.exec(status)[1]);
}

// One request written by hand: the head, then as much of the body as the server takes. Answers
// the status line, whether the server ended the connection, and how much of the body went out.
// A part is written only once the one before it has gone, and none after the answer came.
function rawRequest(head, parts, { endAfter = false } = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const socket = net.connect(Number(target.port), target.hostname);
    let answer = '';
    let written = 0;
    let ended = false;
    const timer = setTimeout(() => {
      socket.destroy();
      resolve({ status: /^HTTP\/1\.1 (\d+)/.exec(answer)?.[1] || 'none', ended, written });
    }, 15000);
    socket.on('data', (data) => { answer += data.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ status: /^HTTP\/1\.1 (\d+)/.exec(answer)?.[1] || 'none', ended: true, written });
    });
    socket.on('end', () => { ended = true; });
    socket.on('connect', async () => {
      try {
        socket.write(head);
        for (const part of parts) {
          if (answer !== '' || socket.destroyed || ended) break;
          await new Promise((done) => socket.write(part, () => done()));
          written += part.length;
        }
        if (endAfter && !socket.destroyed) socket.end();
      } catch (e) {
        reject(e);
      }
    });
  });
}

before(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'webui-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: which('chromium'),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 360, height: 780 },
  });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
});

after(async () => {
  if (context) await context.close();
});

test('a fresh appliance reads "not configured", not unknown, and "stopped" once saved',
  async () => {
  assert.equal(fs.existsSync(settingsFile), false);
  await page.goto(url);
  await page.locator('#status-state[data-state]').waitFor(WAIT);
  assert.equal(await page.textContent('#status-state'), 'not configured');
  assert.equal(await page.getAttribute('#status-state', 'data-state'), 'stopped');
  await shot('00-fresh-not-configured');
});

test('the form fits 360 px, every control has a label, and a bad port shows its message at the field',
  async () => {
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('settings-file').textContent !== '…');
    const layout = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      unlabelled: [...document.querySelectorAll('input, select')]
        .filter((c) => c.labels.length === 0).map((c) => c.id),
      nameless: [...document.querySelectorAll('button')]
        .filter((b) => b.textContent.trim() === '').length,
    }));
    assert.ok(layout.width <= 360, `the page is ${layout.width} px wide`);
    assert.deepEqual(layout.unlabelled, []);
    assert.equal(layout.nameless, 0);

    await page.focus('#server_port');
    await page.keyboard.type('70000');
    await page.keyboard.press('Tab');
    const problem = page.locator('#server_port-problem');
    await problem.filter({ hasText: /port/ }).waitFor(WAIT);
    assert.match(await problem.textContent(), /1 to 65535/);
    assert.equal(await page.getAttribute('#server_port', 'aria-invalid'), 'true');
    // Keyboard focus moved on to the next control, as Tab should.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server_trans');
    await shot('01-bad-port');
  });

test('Save then reload shows the saved values', async () => {
  await page.check('#server_enable');
  await setField('server_addr', '127.0.0.1');
  await setField('server_port', env.FORWARD_PORT);
  await page.selectOption('#server_trans', 'tcp');
  await setField('server_facfilter', 'user, daemon');
  await setField('server_sevfilter', '');
  await page.click('#save');
  await page.locator('#save-result', { hasText: 'Saved.' }).waitFor(WAIT);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
  assert.equal(await page.isChecked('#server_enable'), true);
  assert.equal(await page.inputValue('#server_addr'), '127.0.0.1');
  assert.equal(await page.inputValue('#server_port'), env.FORWARD_PORT);
  assert.equal(await page.inputValue('#server_trans'), 'tcp');
  assert.equal(await page.inputValue('#server_facfilter'), 'user,daemon');
  assert.equal(await page.textContent('#server_port-problem'), '');
  assert.match(fs.readFileSync(settingsFile, 'utf8'), /^server_port="\d+"$/m);
  // Saved, never started: stopped, in plain words.
  await page.locator('#status-state', { hasText: /^stopped$/ }).waitFor(WAIT);
  await shot('02-saved-reloaded');
});

test('a client certificate with its key and a second destination are saved and come back',
  async () => {
    const before = fs.readFileSync(settingsFile);
    const cert = path.join(env.WORK_DIR, 'client.pem');
    const key = path.join(env.WORK_DIR, 'client.key');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
      '-subj', '/CN=webui-client', '-keyout', key, '-out', cert], { stdio: 'ignore' });
    fs.chmodSync(key, 0o600);
    await page.selectOption('#server_trans', 'tcp');
    await page.check('#server_ssl');
    await setField('server_ca_path', path.join(env.WORK_DIR, 'ca.pem'));
    await setField('server_cert_path', cert);
    await setField('server_key_path', key);
    await page.selectOption('#server_format', 'rfc5424');
    await page.check('#server2_enable');
    await setField('server2_addr', '127.0.0.2');
    await setField('server2_port', env.TEST_PORT);
    await page.selectOption('#server2_trans', 'tcp');
    await page.click('#save');
    await page.locator('#save-result', { hasText: /^(Saved\.|Not saved)/ }).waitFor(WAIT);
    assert.equal(await page.textContent('#save-result'), 'Saved.');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('server2_addr').value !== '');
    assert.equal(await page.inputValue('#server_cert_path'), cert);
    assert.equal(await page.inputValue('#server_key_path'), key);
    assert.equal(await page.inputValue('#server_format'), 'rfc5424');
    assert.equal(await page.isChecked('#server_ssl'), true);
    assert.equal(await page.isChecked('#server2_enable'), true);
    assert.equal(await page.inputValue('#server2_addr'), '127.0.0.2');
    assert.equal(await page.inputValue('#server2_port'), env.TEST_PORT);
    assert.equal(await page.inputValue('#server2_trans'), 'tcp');
    const text = fs.readFileSync(settingsFile, 'utf8');
    assert.match(text, new RegExp('^server_key_path="' + key + '"$', 'm'));
    assert.match(text, /^server2_enable="yes"$/m);
    await shot('02b-client-cert-second-destination');
    // The steps after this one forward to one plain destination, as before it.
    fs.writeFileSync(settingsFile, before);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
    assert.equal(await page.inputValue('#server_cert_path'), '');
    assert.equal(await page.isChecked('#server2_enable'), false);
  });

test('a test against the receiver shows its stages and "delivered"', connectionTests, async () => {
  await setField('server_port', env.TEST_PORT);
  await page.click('#test');
  const result = page.locator('#test-result');
  await result.filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ }).waitFor(LONG_WAIT);
  assert.match(await result.textContent(), /^Delivered/);
  const stages = await page.$$eval('#stages li', (items) =>
    items.map((i) => `${i.dataset.stage}=${i.dataset.state}`));
  assert.deepEqual(stages,
    ['resolving=done', 'connecting=done', 'sent=done', 'confirmed=done']);
  await shot('03-test-delivered');
  // The button comes back once the test has stopped its daemon.
  await page.locator('#test:not([disabled])').waitFor(WAIT);
  assert.equal(testDaemonLeft(), false);
});

test('a test over TLS shows the handshake among its stages and "delivered"', connectionTests,
  async () => {
    await setField('server_port', env.TLS_PORT);
    await page.check('#server_ssl');
    await setField('server_ca_path', path.join(env.WORK_DIR, 'ca.pem'));
    await page.click('#test');
    const result = page.locator('#test-result');
    await result.filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ }).waitFor(LONG_WAIT);
    assert.match(await result.textContent(), /^Delivered/);
    const stages = await page.$$eval('#stages li', (items) =>
      items.map((i) => `${i.dataset.stage}=${i.dataset.state}`));
    assert.deepEqual(stages,
      ['resolving=done', 'connecting=done', 'tls=done', 'sent=done', 'confirmed=done']);
    await page.locator('#test:not([disabled])').waitFor(WAIT);
    await shot('03-test-tls-delivered');
    await page.uncheck('#server_ssl');
    await setField('server_ca_path', '');
  });

test('a test against a closed port fails with its reason at the field at fault', connectionTests,
  async () => {
    await setField('server_port', env.CLOSED_PORT);
    await page.click('#test');
    const result = page.locator('#test-result');
    await result.filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ }).waitFor(LONG_WAIT);
    const text = await result.textContent();
    const named = /^Failed: (.+) \(field: (Port|Server address)\)$/.exec(text);
    assert.ok(named, text);
    const field = named[2] === 'Port' ? 'server_port' : 'server_addr';
    assert.equal(await page.textContent(`#${field}-problem`), named[1]);
    assert.equal(await page.getAttribute('#' + field, 'aria-invalid'), 'true');
    assert.equal(await page.locator('#stages li[data-state=failed]').count(), 1);
    // Only the stages it went through: none after the one it failed in.
    const states = await page.$$eval('#stages li', (items) => items.map((i) => i.dataset.state));
    assert.equal(states[states.length - 1], 'failed', JSON.stringify(states));
    await page.locator('#test:not([disabled])').waitFor(WAIT);
    // The reason stays at the field after the test, until the admin changes it.
    assert.equal(await page.textContent(`#${field}-problem`), named[1]);
    await shot('04-test-failed');
    assert.equal(testDaemonLeft(), false);
  });

test('a test against a server that never answers is cancelled and leaves no daemon',
  connectionTests, async () => {
  await setField('server_port', env.STALL_PORT);
  await page.click('#test');
  // Mid-way: connected, the answer not there.
  await page.locator('#stages li[data-stage=connecting][data-state=done]').waitFor(LONG_WAIT);
  assert.equal(await page.textContent('#test-result'), 'Testing…');
  await page.click('#cancel');
  const result = page.locator('#test-result');
  await result.filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ }).waitFor(WAIT);
  assert.equal(await result.textContent(), 'Cancelled.');
  await page.locator('#test:not([disabled])').waitFor(WAIT);
  await shot('05-test-cancelled');
  assert.equal(testDaemonLeft(), false);
  // The receiver behind the stalled relay got nothing; the one test that passed, one message.
  execFileSync(env.RECEIVER, ['stop', env.WORK_DIR, 'test']);
  const lines = fs.readFileSync(path.join(env.WORK_DIR, 'test.log'), 'utf8')
    .split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, 'the receiver got: ' + JSON.stringify(lines));
});

test('a cross-site request without the token changes nothing (403)', async () => {
  const before = fs.readFileSync(settingsFile, 'utf8');
  const body = JSON.stringify({ settings: { server_addr: '203.0.113.9' } });
  const token = await page.getAttribute('meta[name="vorn-token"]', 'content');
  const own = new URL(url).origin;
  const cases = [
    { Origin: 'http://evil.example' },
    { Origin: own, 'X-Vorn-Token': '0'.repeat(32) },
    { Origin: 'http://evil.example', 'X-Vorn-Token': token },
    { 'X-Vorn-Token': token },
  ];
  for (const headers of cases) {
    const response = await fetch(new URL('/api/save', url),
      { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body });
    assert.equal(response.status, 403, JSON.stringify(headers));
  }
  // A page of another site open in the admin's browser posts to the settings page.
  const evil = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>elsewhere</title><p id=done></p><script>
      const opts = { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
        body: ${JSON.stringify(body)} };
      Promise.allSettled([fetch(${JSON.stringify(new URL('/api/save', url).href)}, opts),
        fetch(${JSON.stringify(new URL('/api/service', url).href)},
          { ...opts, body: '{"action":"start"}' })])
        .then(() => { document.getElementById('done').textContent = 'posted'; });
    </script>`);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.2', resolve));
  try {
    const other = await context.newPage();
    await other.goto(`http://127.0.0.2:${evil.address().port}/`);
    await other.locator('#done', { hasText: 'posted' }).waitFor(WAIT);
    await other.close();
  } finally {
    evil.close();
  }
  assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
  assert.equal(await page.inputValue('#server_addr'), '127.0.0.1');
  await page.locator('#status-state[data-state]').waitFor(WAIT);
  assert.notEqual(await page.getAttribute('#status-state', 'data-state'), 'running');
  await shot('06-after-cross-site');
});

test('oversized bodies and values are refused, and a value never becomes HTML', async () => {
  const token = await page.getAttribute('meta[name="vorn-token"]', 'content');
  const headers = { 'Content-Type': 'application/json', Origin: new URL(url).origin,
    'X-Vorn-Token': token };
  const post = (body) => fetch(new URL('/api/save', url), { method: 'POST', headers, body });
  const before = fs.readFileSync(settingsFile, 'utf8');
  assert.equal((await post('x'.repeat(100 * 1024))).status, 413);
  assert.equal((await post(JSON.stringify({ settings: { server_addr: 'a'.repeat(5000) } })))
    .status, 400);
  assert.equal((await post('{"settings": [')).status, 400);
  assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);

  const markup = 'auth,<img src=x id=injected>';
  await setField('server_facfilter', markup);
  const problem = page.locator('#server_facfilter-problem');
  await problem.filter({ hasText: /./ }).waitFor(WAIT);
  assert.equal(await page.locator('#injected').count(), 0);
  await page.click('#save');
  await page.locator('#save-result', { hasText: /^Not saved/ }).waitFor(WAIT);
  assert.equal(await page.locator('#injected').count(), 0);
  assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);
  await shot('07-refused-value');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
});

test('the status panel shows running after Start with both destinations\' counters and ' +
  'the relay, and stopped after Stop', async (t) => {
  const before = fs.readFileSync(settingsFile);
  await page.check('#server2_enable');
  await setField('server2_addr', '127.0.0.1');
  await setField('server2_port', env.FORWARD2_PORT);
  await page.selectOption('#server2_trans', 'tcp');
  await page.click('#save');
  await page.locator('#save-result', { hasText: /^(Saved\.|Not saved)/ }).waitFor(WAIT);
  assert.equal(await page.textContent('#save-result'), 'Saved.');
  await page.click('button[data-action=start]');
  await page.locator('#service-result', { hasText: /^Start/ })
    .filter({ hasText: /done|failed/ }).waitFor(LONG_WAIT);
  assert.equal(await page.textContent('#service-result'), 'Start: done.');
  if (!fs.existsSync(STATUS_FILE)) {
    await shot('08-status-no-status-file');
    await page.click('button[data-action=stop]');
    await page.locator('#service-result', { hasText: /^Stop: done\.$/ }).waitFor(LONG_WAIT);
    fs.writeFileSync(settingsFile, before);
    t.skip(`the forwarder of this build writes no ${STATUS_FILE}: the state is unknown`);
    return;
  }
  await page.locator('#status-state[data-state=running]').waitFor(WAIT);
  assert.match(await page.textContent('#status-destination'),
    new RegExp(`^127\\.0\\.0\\.1:${env.FORWARD_PORT} over TCP$`));
  assert.equal(await page.textContent('#status-destination2'),
    `127.0.0.1:${env.FORWARD2_PORT} over TCP`);
  // The test runs as root in its sandbox, so the counters are known; no logger had the
  // sandbox's log socket before the forwarder.
  await page.locator('#status-counters2', { hasText: /^processed/ }).waitFor(WAIT);
  assert.match(await page.textContent('#status-counters2'),
    /^processed \d+, dropped \d+, queued \d+$/);
  assert.match(await page.textContent('#status-processed'), /^\d+$/);
  assert.equal(await page.textContent('#status-relay'), 'no local logger');
  await shot('08-status-running');
  await page.click('button[data-action=stop]');
  await page.locator('#service-result', { hasText: /^Stop: done\.$/ }).waitFor(LONG_WAIT);
  await page.locator('#status-state[data-state=stopped]').waitFor(WAIT);
  assert.equal(await page.textContent('#status-relay'), 'unknown (root only, while running)');
  await shot('09-status-stopped');
  fs.writeFileSync(settingsFile, before);
});

// What the panel makes of answers the sandbox cannot produce (another user than root, a relay
// to a logger, a server name with markup): /api/status answered by the test.
const ANSWER = {
  state: 'running', pid: 4242, server: '192.0.2.10', port: 514, transport: 'tcp', tls: false,
  counters: { processed: 10, dropped: 1, queued: 2, disk_bytes: 4096, relay_dropped: 3 },
  relay: true, changed: 1700000000, destinations: 1, server2: '', port2: null, transport2: '',
  tls2: null, last_error: '', unknown_reason: '',
};
const SECOND = { destinations: 2, server2: '198.51.100.7', port2: 6514, transport2: 'tcp',
  tls2: true, counters2: { processed: 7, dropped: 0, queued: 5 } };
const UNSEEN = {
  counters: { processed: null, dropped: null, queued: null, disk_bytes: null,
    relay_dropped: null },
  relay: null,
};
const UNKNOWN = 'unknown (root only, while running)';
const PANEL_CASES = [
  { name: 'one destination, relaying to a logger', answer: {},
    seen: { destination2: null, counters2: null, relay: 'to the local logger: 3 dropped',
      processed: '10' } },
  { name: 'two destinations, no old logger',
    answer: { ...SECOND, relay: false,
      counters: { ...ANSWER.counters, relay_dropped: 0 } },
    seen: { destination2: '198.51.100.7:6514 over TCP with TLS',
      counters2: 'processed 7, dropped 0, queued 5', relay: 'no local logger', processed: '10' } },
  { name: 'two destinations, not root',
    answer: { ...SECOND, ...UNSEEN,
      counters2: { processed: null, dropped: null, queued: null } },
    seen: { destination2: '198.51.100.7:6514 over TCP with TLS', counters2: UNKNOWN,
      relay: UNKNOWN, processed: UNKNOWN } },
  { name: 'a second server named with markup',
    answer: { ...SECOND, server2: '<img src=x id=injected>' },
    seen: { destination2: '<img src=x id=injected>:6514 over TCP with TLS',
      counters2: 'processed 7, dropped 0, queued 5', relay: 'to the local logger: 3 dropped',
      processed: '10' } },
];

test('the status panel shows destination 2\'s counters beside its server and the relay\'s drops',
  async (t) => {
    try {
      for (const row of PANEL_CASES) {
        await t.test(row.name, async () => {
          await page.unroute('**/api/status');
          await page.route('**/api/status', (route) => route.fulfill({
            status: 200, contentType: 'application/json',
            body: JSON.stringify({ ...ANSWER, ...row.answer }),
          }));
          await page.reload();
          await page.locator('#status-state[data-state=running]').waitFor(WAIT);
          const seen = await page.evaluate(() => {
            const shown = (id) => {
              const element = document.getElementById(id);
              return element.hidden ? null : element.textContent;
            };
            return {
              destination2: shown('status-destination2'),
              counters2: shown('status-counters2'),
              relay: shown('status-relay'),
              processed: shown('status-processed'),
            };
          });
          assert.deepEqual(seen, row.seen);
          assert.equal(await page.isVisible('#status-destination2-label'),
            row.seen.destination2 !== null);
          assert.equal(await page.locator('#injected').count(), 0);
          const width = await page.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(width <= 360, `the page is ${width} px wide`);
        });
      }
      await shot('10-status-two-destinations');
    } finally {
      await page.unroute('**/api/status');
    }
  });

// Bodies the page must bound at 64 KiB whatever their framing, and refuse unread without the
// token: a chunk of a body that never ends, 10 MB in chunks, 10 MB until the end of the stream,
// 10 MB of zeros in 10 KB of gzip.
const CHUNK = 16384;
const chunked = (text) => Buffer.concat([Buffer.from(text.length.toString(16) + '\r\n'),
  Buffer.from(text), Buffer.from('\r\n')]);
const TEN_MB_CHUNKED = Array.from({ length: 640 }, () => chunked('x'.repeat(CHUNK)));
const TEN_MB_RAW = Array.from({ length: 640 }, () => Buffer.alloc(CHUNK, 0x78));
const GZIP_BOMB = zlib.gzipSync(Buffer.alloc(10 * 1024 * 1024));
const BODY_CASES = [
  { name: 'chunked, without the token: refused before the body ends', token: false,
    headers: 'Transfer-Encoding: chunked\r\n', parts: [chunked('x'.repeat(CHUNK))],
    status: '403', ended: true },
  { name: 'waiting for "100 Continue", without the token: refused, no body asked for',
    token: false, headers: 'Expect: 100-continue\r\nContent-Length: 10485760\r\n', parts: [],
    status: '403', ended: true },
  { name: '10 MB in chunks, with the token', headers: 'Transfer-Encoding: chunked\r\n',
    parts: TEN_MB_CHUNKED, status: '413', ended: true },
  { name: '10 MB without a length, until the end of the stream', headers: '',
    parts: TEN_MB_RAW, endAfter: true, status: '413', ended: true },
  { name: '10 MB of zeros in 10 KB of gzip',
    headers: `Content-Encoding: gzip\r\nContent-Length: ${GZIP_BOMB.length}\r\n`,
    parts: [GZIP_BOMB], status: '413', ended: true },
  { name: 'a small chunked body is taken', path: '/api/check',
    headers: 'Transfer-Encoding: chunked\r\nConnection: close\r\n',
    parts: [Buffer.concat([chunked('{"settings": {}}'), Buffer.from('0\r\n\r\n')])],
    status: '200', ended: true },
];

test('every request body is bounded whatever its framing, before the token is looked at',
  async (t) => {
    await page.goto(url);
    await page.waitForFunction(() =>
      document.getElementById('settings-file').textContent !== '…');
    const token = await page.getAttribute('meta[name="vorn-token"]', 'content');
    const own = new URL(url);
    const before = fs.readFileSync(settingsFile, 'utf8');
    const peak = peakKib();
    for (const row of BODY_CASES) {
      await t.test(row.name, async () => {
        const head = `POST ${row.path || '/api/save'} HTTP/1.1\r\nHost: ${own.host}\r\n` +
          `Origin: ${own.origin}\r\nContent-Type: application/json\r\n` +
          (row.token === false ? '' : `X-Vorn-Token: ${token}\r\n`) + row.headers + '\r\n';
        const answer = await rawRequest(head, row.parts, { endAfter: row.endAfter });
        assert.equal(answer.status, row.status, JSON.stringify(answer));
        if (row.ended) assert.equal(answer.ended, true, 'the connection was kept open');
      });
    }
    // The server never held a body of megabytes (it did: 16 MB and more for the 10 MB).
    const grown = peakKib() - peak;
    assert.ok(grown < 8192, `the program's peak memory grew by ${grown} KiB`);
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);
  });

test('a UDP test with the TLS box ticked lists no handshake nor any stage it never began',
  connectionTests, async () => {
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
  await page.selectOption('#server_trans', 'udp');
  await page.check('#server_ssl');
  await setField('server_port', env.TEST_PORT);
  await page.click('#test');
  const result = page.locator('#test-result');
  await result.filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ }).waitFor(LONG_WAIT);
  // The check refuses TLS over UDP before any stage begins.
  assert.match(await result.textContent(), /^Failed: .*\(field: TLS\)$/);
  const stages = await page.$$eval('#stages li', (items) => items.map((i) => i.dataset.stage));
  assert.deepEqual(stages, []);
  await page.locator('#test:not([disabled])').waitFor(WAIT);
  await shot('12-udp-no-handshake');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
});

test('a TLS test against a server that never answers shows no handshake it did not have',
  connectionTests, async () => {
    await setField('server_port', env.STALL_PORT);
    await page.check('#server_ssl');
    await setField('server_ca_path', path.join(env.WORK_DIR, 'ca.pem'));
    await page.click('#test');
    const result = page.locator('#test-result');
    const ended = result.filter({ hasText: /^(Delivered|Failed|Cancelled|Busy|Sent)/ });
    // Cancelled while it waits for the handshake, unless it has told its failure already.
    await ended.or(page.locator('#stages li[data-stage=tls]')).first().waitFor(LONG_WAIT);
    if (await page.isVisible('#cancel')) await page.click('#cancel');
    await ended.waitFor(WAIT);
    const stages = await page.$$eval('#stages li', (items) =>
      items.map((i) => [i.dataset.stage, i.dataset.state]));
    const seen = JSON.stringify(stages) + ' ' + await result.textContent();
    const state = Object.fromEntries(stages);
    assert.notEqual(state.tls, 'done', seen);
    assert.equal(state.sent, undefined, seen);
    assert.equal(state.confirmed, undefined, seen);
    assert.equal(stages[stages.length - 1][1], 'failed', seen);
    await page.locator('#test:not([disabled])').waitFor(WAIT);
    await shot('13-tls-never-answered');
    assert.equal(testDaemonLeft(), false);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
  });

test('at 1280 px the status panel is in view beside the form, and the second destination\'s ' +
  'fields show only while it is on', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  try {
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
    await page.locator('#status-state[data-state]').waitFor(WAIT);
    const inView = () => page.evaluate(() => {
      const panel = document.getElementById('status-panel').getBoundingClientRect();
      const buttons = document.querySelector('#status-panel .actions').getBoundingClientRect();
      return { top: panel.top, bottom: buttons.bottom, height: window.innerHeight };
    });
    let seen = await inView();
    assert.ok(seen.top >= 0 && seen.bottom <= seen.height, JSON.stringify(seen));
    // Still there with the form scrolled to its end.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    seen = await inView();
    assert.ok(seen.top >= 0 && seen.bottom <= seen.height, JSON.stringify(seen));
    await page.evaluate(() => window.scrollTo(0, 0));

    assert.equal(await page.isChecked('#server2_enable'), false);
    const second = ['server2_addr', 'server2_port', 'server2_trans', 'server2_ssl',
      'server2_ca_path', 'server2_cert_path', 'server2_key_path', 'server2_format'];
    const shown = () => Promise.all(second.map((id) => page.isVisible('#' + id)));
    assert.deepEqual(await shown(), second.map(() => false));
    assert.equal(await page.isVisible('#server2_enable'), true);
    await page.check('#server2_enable');
    assert.deepEqual(await shown(), second.map(() => true));
    await shot('11-wide-second-on');
    await page.uncheck('#server2_enable');
    assert.deepEqual(await shown(), second.map(() => false));
  } finally {
    await page.setViewportSize({ width: 360, height: 780 });
  }
  await page.reload();
  await page.waitForFunction(() => document.getElementById('server_addr').value !== '');
});

test('behind nginx under /logging/ the page loads styled, reads its API and saves',
  { skip: env.PROXY_URL ? false : 'nginx is not installed (dev/install-deps.sh installs it)' },
  async () => {
    const before = fs.readFileSync(settingsFile);
    const proxied = await context.newPage();
    try {
      const login = Buffer.from(`${env.PROXY_USER}:${env.PROXY_PASSWORD}`).toString('base64');
      await proxied.setExtraHTTPHeaders({ Authorization: 'Basic ' + login });
      const outside = [];
      const failed = [];
      // Browsers ask for /favicon.ico at the host's root of their own accord.
      const own = (address) => address.startsWith(env.PROXY_URL) ||
        new URL(address).pathname === '/favicon.ico';
      proxied.on('request', (r) => { if (!own(r.url())) outside.push(r.url()); });
      proxied.on('response', (r) => {
        if (r.status() >= 400 && own(r.url()) && !r.url().endsWith('/favicon.ico')) {
          failed.push(r.status() + ' ' + r.url());
        }
      });
      await proxied.goto(env.PROXY_URL);
      await proxied.waitForFunction(() => document.getElementById('server_addr').value !== '');
      await proxied.locator('#status-state[data-state]').waitFor(WAIT);
      assert.equal(await proxied.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(244, 245, 247)');
      assert.equal(await proxied.inputValue('#server_addr'), '127.0.0.1');
      // A change through the proxy, whose origin the page was given with --origin.
      await proxied.fill('#server_facfilter', 'user,daemon,auth');
      await proxied.press('#server_facfilter', 'Tab');
      await proxied.click('#save');
      await proxied.locator('#save-result', { hasText: /^(Saved\.|Not saved)/ }).waitFor(WAIT);
      assert.equal(await proxied.textContent('#save-result'), 'Saved.');
      assert.match(fs.readFileSync(settingsFile, 'utf8'), /^server_facfilter="user,daemon,auth"$/m);
      await proxied.screenshot({ path: path.join(shots, '14-behind-nginx.png'), fullPage: true });
      assert.deepEqual(outside, []);
      assert.deepEqual(failed, []);
    } finally {
      await proxied.close();
      fs.writeFileSync(settingsFile, before);
    }
  });

// The server's own side of a connection of ours, looked at through pidfd_getfd: whether it has
// TCP_NODELAY (a reply written in parts then goes out at once, not after the client's delayed
// acknowledgement, ~40 ms later).
const SERVER_SIDE_NODELAY = `
import ctypes, os, socket, sys
pid, port = int(sys.argv[1]), int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
pidfd = libc.syscall(434, pid, 0)
for name in os.listdir(f'/proc/{pid}/fd'):
    if not os.readlink(f'/proc/{pid}/fd/{name}').startswith('socket:'):
        continue
    fd = libc.syscall(438, pidfd, int(name), 0)
    if fd < 0:
        continue
    s = socket.socket(fileno=fd)
    try:
        if s.type == socket.SOCK_STREAM and s.getpeername()[1] == port:
            print(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
    except OSError:
        pass
    finally:
        s.close()
`;

test('the page listens with a backlog of at least 128 and answers without Nagle\'s delay',
  async () => {
    const target = new URL(url);
    const listening = execFileSync('ss', ['-Hltn', `sport = :${target.port}`],
      { encoding: 'utf8' });
    // For a listening socket the send queue column is its backlog.
    const backlog = Number(listening.trim().split(/\s+/)[2]);
    assert.ok(backlog >= 128, listening);
    const socket = net.connect(Number(target.port), target.hostname);
    try {
      await new Promise((resolve, reject) => {
        socket.on('connect', resolve);
        socket.on('error', reject);
      });
      // A request answered, so that the server has taken the connection up.
      socket.write(`GET /favicon.ico HTTP/1.1\r\nHost: ${target.host}\r\n\r\n`);
      await new Promise((resolve) => socket.once('data', resolve));
      const seen = execFileSync('python3', ['-c', SERVER_SIDE_NODELAY, env.WEBUI_PID,
        String(socket.localPort)], { encoding: 'utf8' }).trim();
      assert.equal(seen, '1', 'TCP_NODELAY of the server\'s side: ' + JSON.stringify(seen));
    } finally {
      socket.destroy();
    }
  });
