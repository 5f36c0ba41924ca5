// What the page test and the screenshot script share: children kept in
// memory and ended at the end, bounded waits, a private mosquitto, svctl
// serve (under wine for an .exe) and Debian's chromium over DevTools.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const WAIT_MS = 30000;  // generous: the suite also runs on 2 cores

class Harness {
  constructor(prefix) {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.children = [];
  }

  // A child with stdout and stderr kept in memory.
  start(name, file, args) {
    const child = spawn(file, args, { cwd: this.work, stdio: ['ignore', 'pipe', 'pipe'] });
    child.out = '';
    child.err = '';
    child.exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve(code ?? 128 + os.constants.signals[sig])));
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => { child.err += d; });
    child.label = name;
    this.children.push(child);
    return child;
  }

  // A private broker on a free port; restartBroker() brings it back there.
  async startBroker() {
    this.port = await freePort();
    this.brokerConf = path.join(this.work, 'mosquitto.conf');
    fs.writeFileSync(this.brokerConf, `listener ${this.port} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
    return this.restartBroker();
  }

  async restartBroker() {
    this.broker = this.start('mosquitto', which('mosquitto', ['/usr/sbin']), ['-c', this.brokerConf]);
    await until(() => canConnect(this.port), 'mosquitto');
    return '127.0.0.1:' + this.port;
  }

  // svctl serve, and the address it prints.
  async startServe(svctlPath, brokerArg) {
    const args = ['serve', '--broker', brokerArg, '--listen', '127.0.0.1:0'];
    this.underWine = svctlPath.endsWith('.exe');
    const serve = this.underWine ? this.start('svctl', 'wine', [svctlPath, ...args]) : this.start('svctl', svctlPath, args);
    const url = await until(() => (serve.out.match(/^(http:\/\/\S+)\r?\n/) || [])[1], 'the URL of svctl serve');
    await until(() => serve.err.includes('serving'), 'svctl serving');
    this.serve = serve;
    return url;
  }

  // wine hands no console event to a program without a console: svctl.exe
  // is ended, not asked to stop.
  stopServe() {
    return stop(this.serve, this.underWine ? 'SIGKILL' : 'SIGTERM');
  }

  // A TCP relay to 127.0.0.1:target: cut() drops every connection through
  // it and refuses new ones until restore(), as a network that goes.
  async startRelay(target) {
    const open = new Set();
    let refusing = false;
    const server = net.createServer((c) => {
      if (refusing) return c.destroy();
      const up = net.connect(target, '127.0.0.1');
      const pair = [c, up];
      open.add(pair);
      const end = () => { c.destroy(); up.destroy(); open.delete(pair); };
      c.on('error', end).on('close', end);
      up.on('error', end).on('close', end);
      c.pipe(up);
      up.pipe(c);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    this.relays = (this.relays || []).concat([server]);
    return {
      port: server.address().port,
      cut() {
        refusing = true;
        for (const [c, up] of open) { c.destroy(); up.destroy(); }
        open.clear();
      },
      restore() { refusing = false; },
    };
  }

  // The browser, with the flags that keep it offline and quiet.
  async startBrowser(width, height) {
    const profile = fs.mkdtempSync(path.join(this.work, 'profile-'));
    const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--user-data-dir=' + profile, '--remote-debugging-port=0', `--window-size=${width},${height}`];
    if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
    this.browserProc = this.start('chromium', which('chromium'), flags.concat(['about:blank']));
    const ws = await until(() => (this.browserProc.err.match(/DevTools listening on (ws:\/\/\S+)/) || [])[1], 'chromium');
    this.browser = await chromium.connectOverCDP(ws, { timeout: WAIT_MS });
    const page = await this.browser.contexts()[0].newPage();
    await page.setViewportSize({ width, height });
    page.setDefaultTimeout(WAIT_MS);
    return page;
  }

  async closeBrowser() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    if (this.browserProc) await stop(this.browserProc);
  }

  // Ends whatever still runs; with tails of their stderr when asked.
  async cleanup(showLogs) {
    await this.closeBrowser().catch(() => {});
    for (const r of this.relays || []) r.close();
    for (const c of this.children) await stop(c, 'SIGKILL').catch(() => {});
    if (showLogs) {
      for (const c of this.children) {
        if (c.err) console.log('--- ' + c.label + ' stderr\n' + c.err.slice(-3000));
      }
    }
    fs.rmSync(this.work, { recursive: true, force: true });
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

module.exports = { Harness, WAIT_MS, which, until, stop };
