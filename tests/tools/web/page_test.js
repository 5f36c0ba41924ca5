// The page of svctl serve in a real browser: a private mosquitto, two
// sample agents and a hand-made agent of another shape with a hostile name,
// svctl serve, and Debian's chromium driven over its DevTools protocol.
//   node page_test.js SVCTL SV_AGENT SCREENSHOT.png
// SVCTL may be a Windows svctl.exe, then run under wine (scripts/test-win32).
// Every wait is bounded; every process it starts, it ends.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [svctlPath, agentPath, screenshotPath] = process.argv.slice(2);
if (!svctlPath || !agentPath || !screenshotPath) {
  console.error('usage: node page_test.js SVCTL SV_AGENT SCREENSHOT.png');
  process.exit(2);
}

// wine hands no console event to a program without a console: svctl.exe
// is ended, not asked to stop.
const underWine = svctlPath.endsWith('.exe');

const WAIT_MS = 30000;  // generous: the suite also runs on 2 cores
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'svctl-page-'));
const children = [];
let passed = 0;
let failed = 0;

function check(ok, what) {
  if (ok) {
    passed++;
    console.log('ok   ' + what);
  } else {
    failed++;
    console.log('FAIL ' + what);
  }
}

function which(name, extra) {
  for (const dir of (process.env.PATH || '').split(':').concat(extra || [])) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) { /* next */ }
  }
  throw new Error(name + ' not found on PATH');
}

// A child with stdout and stderr kept in memory (and in files of work/).
function start(name, file, args) {
  const child = spawn(file, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve(code ?? 128 + os.constants.signals[sig])));
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.label = name;
  children.push(child);
  return child;
}

async function until(pred, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

async function stop(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return child.exited;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  const code = await child.exited;
  clearTimeout(timer);
  return code;
}

// An agent that is not the sample agent: it announces itself, answers the
// capability request with its own shape, and reports readings nested
// differently.  Played with the broker's command-line clients.
const ODD_NAME = '"odd"<script>alert(1)</script>';
const ODD_DEV = 'odd-1';
const ODD_CAPABILITY = JSON.stringify({
  quilCommData: {
    commCmd: 2052,
    infoSpec: { model: 'fan controller <b>v2</b>', channels: { fan: 'rpm', level: 'percent' } },
  },
});
const ODD_REPORT = JSON.stringify({
  quilCommData: { commCmd: 2055, seq: 1, timestamp: 1, fan: { rpm: 1200 }, level: 40 },
});

// Announces NAME as DEV, waits for the capability request and answers it
// with CAPABILITY; returns a function that sends REPORT as its auto-report.
async function runFakeAgent(port, dev, name, capability, report) {
  const sub = which('mosquitto_sub');
  const pub = which('mosquitto_pub');
  const topic = (kind) => '/korrit/admin/' + dev + '/' + kind;
  // Line-buffered, so its SUBACK line arrives before it exits.
  const request = start(dev + '-sub', which('stdbuf'),
    ['-oL', sub, '-d', '-p', String(port), '-t', topic('agentcallbackreq'), '-C', '1', '-W', '30']);
  await until(() => request.out.includes('SUBACK'), dev + ' subscribing');
  const announcement = JSON.stringify({ quilCommData: { type: 'Service', hostname: name, status: 1 } });
  execFileSync(pub, ['-p', String(port), '-t', topic('agentinfoack'), '-q', '1', '-m', announcement]);
  const code = await request.exited;
  if (code !== 0) throw new Error(dev + ' got no capability request');
  execFileSync(pub, ['-p', String(port), '-t', topic('agentactionreq'), '-s'], { input: capability });
  return () => execFileSync(pub, ['-p', String(port), '-t', topic('deviceinfo'), '-m', report]);
}

function runOddAgent(port) {
  return runFakeAgent(port, ODD_DEV, ODD_NAME, ODD_CAPABILITY, ODD_REPORT);
}

// A capability longer than svctl serve keeps of one.
const LONG_NAME = 'long';
const LONG_CAPABILITY = JSON.stringify({ quilCommData: { infoSpec: { pad: 'p'.repeat(90000) } } });

async function main() {
  // The broker.
  const port = await freePort();
  fs.writeFileSync(path.join(work, 'mosquitto.conf'),
    `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const broker = start('mosquitto', which('mosquitto', ['/usr/sbin']), ['-c', path.join(work, 'mosquitto.conf')]);
  await until(() => canConnect(port), 'mosquitto');
  const brokerArg = '127.0.0.1:' + port;

  // svctl serve first, so it hears every announcement.
  const serveArgs = ['serve', '--broker', brokerArg, '--listen', '127.0.0.1:0'];
  const serve = underWine ? start('svctl', 'wine', [svctlPath, ...serveArgs]) : start('svctl', svctlPath, serveArgs);
  const url = await until(() => (serve.out.match(/^(http:\/\/\S+)\r?\n/) || [])[1], 'the URL of svctl serve');
  check(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(url), 'serve prints a loopback URL with a token');
  await until(() => serve.err.includes('serving'), 'svctl serving');

  const alpha = start('alpha', agentPath, ['--dev', 'page-alpha', '--name', 'alpha', '--broker', brokerArg, '--heartbeat', '3']);
  const beta = start('beta', agentPath, ['--dev', 'page-beta', '--name', 'beta', '--broker', brokerArg, '--heartbeat', '3']);
  const oddReport = await runOddAgent(port);
  await runFakeAgent(port, 'long-1', LONG_NAME, LONG_CAPABILITY, '{}');

  // The browser, with the flags that keep it offline and quiet.
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--user-data-dir=' + profile, '--remote-debugging-port=0', '--window-size=1400,1000'];
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  const browserProc = start('chromium', which('chromium'), flags.concat(['about:blank']));
  const ws = await until(() => (browserProc.err.match(/DevTools listening on (ws:\/\/\S+)/) || [])[1], 'chromium');
  const browser = await chromium.connectOverCDP(ws, { timeout: WAIT_MS });
  try {
    const context = browser.contexts()[0];
    const page = await context.newPage();
    await page.setViewportSize({ width: 1400, height: 1000 });
    page.setDefaultTimeout(WAIT_MS);
    const problems = [];
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });

    await page.goto(url);
    const panel = (name) => page.locator('section.panel').filter({ has: page.locator('h2', { hasText: name }) }).first();
    const readyOf = (name) => page.evaluate((n) => {
      const row = Array.from(document.querySelectorAll('#services tbody tr')).find((r) => r.cells[0].textContent === n);
      return row ? row.cells[1].textContent : null;
    }, name);

    await until(async () => (await readyOf('alpha')) === 'yes' && (await readyOf('beta')) === 'yes', 'alpha and beta in the table');
    check(true, 'both sample agents appear, ready');
    await page.waitForFunction(() => document.getElementById('broker').textContent === 'broker: connected');
    check(true, 'the broker shows as connected');
    const sensorCount = await page.evaluate(() =>
      Array.from(document.querySelectorAll('#services tbody tr')).find((r) => r.cells[0].textContent === 'alpha').cells[3].textContent);
    check(sensorCount === '4', 'alpha has 4 sensors in the table (got ' + sensorCount + ')');
    const sensorRows = await panel('alpha').locator('table.sensors tr').allTextContents();
    check(sensorRows.some((t) => t.includes('temperature') && t.includes('Cel') && t.includes('-40 .. 125') && t.includes('rw')),
      'the temperature sensor shows name, unit, range and access');

    // The hostile name and the odd shape, shown as text.
    await until(async () => (await readyOf(ODD_NAME)) === 'yes', 'the odd agent in the table');
    const odd = await page.evaluate((n) => ({
      scripts: document.querySelectorAll('script').length,
      bold: document.querySelectorAll('main b').length,
      title: Array.from(document.querySelectorAll('section.panel h2')).some((h) => h.textContent === n),
      raw: Array.from(document.querySelectorAll('section.panel pre.raw')).map((p) => p.textContent),
    }), ODD_NAME);
    check(odd.title, 'a name with quotes and <script> is shown as the text it is');
    check(odd.scripts === 2 && odd.bold === 0, 'no markup of the agent became part of the page');
    check(odd.raw.some((t) => t.includes('fan controller <b>v2</b>')), 'another shape of capability is shown as its JSON');
    // The long one: the part kept, and the size of what was left out.
    await until(async () => (await readyOf(LONG_NAME)) === 'yes', 'the long agent in the table');
    const long = await panel(LONG_NAME).evaluate((p) => ({
      raw: p.querySelector('pre.raw') ? p.querySelector('pre.raw').textContent : '',
      note: p.querySelector('.left-out') ? p.querySelector('.left-out').textContent : '',
    }));
    const leftOut = Number((long.note.match(/Cut short: (\d+) more bytes were left out/) || [])[1]);
    check(long.raw.length > 60000 && long.raw.length <= 65536 && LONG_CAPABILITY.startsWith(long.raw),
      'a long capability shows its first 64 KiB (got ' + long.raw.length + ' characters)');
    check(leftOut === LONG_CAPABILITY.length - long.raw.length,
      'the page says how many bytes were left out (' + JSON.stringify(long.note) + ')');
    oddReport();
    await page.waitForFunction(() => {
      const d = document.querySelector('.plot[data-reading="fan.rpm"]');
      return d && Number(d.dataset.points) >= 1;
    });
    check(true, 'numbers of a report of another shape are plotted by their path');

    // Auto-report: start, points drawn, stop, the reply.
    await panel('alpha').locator('button.start').click();
    await page.waitForFunction(() => {
      const p = Array.from(document.querySelectorAll('section.panel')).find((s) => s.querySelector('h2').textContent === 'alpha');
      const d = p && p.querySelector('.plot[data-reading="temperature"]');
      return d && Number(d.dataset.points) >= 3 && d.querySelector('canvas') !== null;
    });
    check(true, 'the temperature plot of alpha draws its points');
    await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('auto-report started'), 'the start reply');
    check(true, 'the start reply is shown');

    await panel('alpha').locator('textarea.request').fill(
      '{"quilCommData":{"commCmd":525,"handlerName":"general","sensor":"temperature","value":60}}');
    await panel('alpha').locator('button.send').click();
    await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('temperature set to 60'), 'the action reply');
    check(true, 'an action\'s reply is shown when it comes');
    await until(async () => (await panel('alpha').locator('pre.notify').textContent()).includes('rose above'), 'the threshold event');
    check(true, 'the service\'s event is shown');
    // A few more points so the plot shows the jump.
    await page.waitForFunction(() => {
      const p = Array.from(document.querySelectorAll('section.panel')).find((s) => s.querySelector('h2').textContent === 'alpha');
      return Number(p.querySelector('.plot[data-reading="temperature"]').dataset.points) >= 6;
    });

    await panel('alpha').locator('button.stop').click();
    await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('auto-report stopped'), 'the stop reply');
    check(true, 'stop is answered and the reply shown');

    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath, fullPage: true });
    check(fs.statSync(screenshotPath).size > 10000, 'screenshot saved to ' + screenshotPath);

    // A service that leaves disappears live.
    await stop(beta);
    await until(async () => (await readyOf('beta')) === null, 'beta to disappear');
    check(true, 'a service that leaves disappears from the page');

    const distinct = Array.from(new Set(problems));
    check(distinct.length === 0, 'no page errors, console errors or dialogs' + (distinct.length ? ': ' + distinct.join('; ') : ''));
  } finally {
    await browser.close().catch(() => {});
  }
  await stop(browserProc);
  if (underWine) await stop(serve, 'SIGKILL');
  else check(await stop(serve) === 0, 'svctl serve exits 0 on SIGTERM');
  await stop(alpha);
  await stop(broker);
}

main()
  .catch((e) => {
    failed++;
    console.log('FAIL ' + e.message);
  })
  .finally(async () => {
    for (const c of children) await stop(c, 'SIGKILL').catch(() => {});
    if (failed > 0) {
      for (const c of children) {
        if (c.err) console.log('--- ' + c.label + ' stderr\n' + c.err.slice(-3000));
      }
    }
    fs.rmSync(work, { recursive: true, force: true });
    console.log(passed + ' passed, ' + failed + ' failed');
    process.exit(failed > 0 ? 1 : 0);
  });
