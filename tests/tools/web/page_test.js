// The page of svctl serve in a real browser: a private mosquitto, two
// sample agents, a hand-made agent of another shape with a hostile name, a
// fleet of 1,000 services played by one MQTT connection, svctl serve, and
// Debian's chromium driven over its DevTools protocol.
//   node page_test.js SVCTL SV_AGENT SCREENSHOT.png
// SVCTL may be a Windows svctl.exe, then run under wine (scripts/test-win32).
// Every wait is bounded; every process it starts, it ends.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { Harness, which, until, stop } = require('./harness');
const { MqttLite } = require('./mqtt_lite');

const [svctlPath, agentPath, screenshotPath] = process.argv.slice(2);
if (!svctlPath || !agentPath || !screenshotPath) {
  console.error('usage: node page_test.js SVCTL SV_AGENT SCREENSHOT.png');
  process.exit(2);
}

const FLEET = 1000;
// The bound for listing and filtering the fleet on a fresh page.
const FLEET_MS = 2000;

const h = new Harness('svctl-page-');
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
// with CAPABILITY; returns a function that sends a text on one of DEV's
// topics (its auto-report on 'deviceinfo', an event on 'eventnotify').
async function runFakeAgent(port, dev, name, capability) {
  const sub = which('mosquitto_sub');
  const pub = which('mosquitto_pub');
  const topic = (kind) => '/korrit/admin/' + dev + '/' + kind;
  // Line-buffered, so its SUBACK line arrives before it exits.
  const request = h.start(dev + '-sub', which('stdbuf'),
    ['-oL', sub, '-d', '-p', String(port), '-t', topic('agentcallbackreq'), '-C', '1', '-W', '30']);
  await until(() => request.out.includes('SUBACK'), dev + ' subscribing');
  const announcement = JSON.stringify({ quilCommData: { type: 'Service', hostname: name, status: 1 } });
  execFileSync(pub, ['-p', String(port), '-t', topic('agentinfoack'), '-q', '1', '-m', announcement]);
  const code = await request.exited;
  if (code !== 0) throw new Error(dev + ' got no capability request');
  // From stdin: a long text does not fit one argument everywhere.
  const send = (kind, text) => execFileSync(pub, ['-p', String(port), '-t', topic(kind), '-s'], { input: text });
  send('agentactionreq', capability);
  return send;
}

// Texts longer than svctl serve keeps of one (64 KiB as JSON).
const LONG_NAME = 'long';
const LONG_CAPABILITY = JSON.stringify({ quilCommData: { infoSpec: { pad: 'p'.repeat(90000) } } });
const LONG_EVENT = JSON.stringify({ quilCommData: { commCmd: 2056, message: 'q'.repeat(90000) } });

// FLEET services on one connection: fleet-0000 .. fleet-0999, each with one
// declared sensor, answering every capability request.
const fleetName = (i) => 'fleet-' + String(i).padStart(4, '0');
const FLEET_CAPABILITY = JSON.stringify({
  quilCommData: {
    commCmd: 2052,
    handlerName: 'general',
    infoSpec: { sensors: [{ name: 'level', unit: '%', min: 0, max: 100, access: 'r' }] },
  },
});

async function runFleet(port) {
  const fleet = new MqttLite();
  await fleet.connect(port, 'page-test-fleet');
  fleet.onMessage = (topic) => {
    const m = topic.match(/^\/korrit\/admin\/(fleet-dev-\d+)\/agentcallbackreq$/);
    if (m) fleet.publish('/korrit/admin/' + m[1] + '/agentactionreq', FLEET_CAPABILITY);
  };
  await fleet.subscribe('/korrit/admin/+/agentcallbackreq');
  for (let i = 0; i < FLEET; i++) {
    fleet.publish('/korrit/admin/fleet-dev-' + i + '/agentinfoack',
      JSON.stringify({ quilCommData: { type: 'Service', hostname: fleetName(i), status: 1 } }));
  }
  fleet.report = (round, from = 0, to = FLEET) => {
    for (let i = from; i < to; i++) {
      fleet.publish('/korrit/admin/fleet-dev-' + i + '/deviceinfo',
        JSON.stringify({ quilCommData: { commCmd: 2055, readings: { level: (i + round) % 100 } } }));
    }
  };
  return fleet;
}

// Every row as the page shows it, by service name.
function rows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#services tbody tr')).map((r) => ({
    name: r.dataset.service,
    hidden: r.hidden,
    state: r.querySelector('.c-state').textContent,
    heard: r.querySelector('.c-heard').textContent,
    sensors: r.querySelector('.c-sensors').textContent,
    mark: r.querySelector('.mark').textContent,
    markClass: r.querySelector('.mark').className,
  })));
}

async function rowOf(page, name) {
  return (await rows(page)).find((r) => r.name === name) || null;
}

// What lies outside the viewport's width, and whether the page scrolls
// sideways at all.
function overflow(page) {
  return page.evaluate(() => {
    const w = window.innerWidth;
    const cut = [];
    for (const e of document.querySelectorAll('button, textarea, input, summary, .badge, .plot')) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;  // not shown
      if (r.left < 0 || r.right > w + 0.5) cut.push(e.tagName.toLowerCase() + '.' + e.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
    }
    return { scrollWidth: document.documentElement.scrollWidth, innerWidth: w, cut };
  });
}

async function main() {
  const brokerArg = await h.startBroker();
  // svctl serve first, so it hears every announcement.
  const url = await h.startServe(svctlPath, brokerArg);
  check(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(url), 'serve prints a loopback URL with a token');

  const agentArgs = (dev, name) => ['--dev', dev, '--name', name, '--broker', brokerArg, '--heartbeat', '3'];
  const alpha = h.start('alpha', agentPath, agentArgs('page-alpha', 'alpha'));
  const beta = h.start('beta', agentPath, agentArgs('page-beta', 'beta'));
  const oddSend = await runFakeAgent(h.port, ODD_DEV, ODD_NAME, ODD_CAPABILITY);
  const longSend = await runFakeAgent(h.port, 'long-1', LONG_NAME, LONG_CAPABILITY);

  // The browser reaches serve through a relay that can play a network
  // that goes and comes back.
  const servePort = Number(new URL(url).port);
  const relay = await h.startRelay(servePort);
  const pageUrl = url.replace(':' + servePort + '/', ':' + relay.port + '/');
  const page = await h.startBrowser(1400, 1000);
  const problems = [];
  let netErrorsExpected = false;
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (netErrorsExpected && /Failed to load resource|net::ERR_/.test(m.text())) return;
    problems.push('console: ' + m.text());
  });
  page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });

  await page.goto(pageUrl);
  const panel = (name) => page.locator('section.panel').filter({ has: page.locator('h2', { hasText: name }) }).first();
  const stateOf = async (name) => ((await rowOf(page, name)) || {}).state || null;
  const points = (name, reading) => page.evaluate(([n, r]) => {
    const p = Array.from(document.querySelectorAll('section.panel')).find((s) => s.dataset.service === n);
    const d = p && p.querySelector('.plot[data-reading="' + r + '"]');
    return d ? Number(d.dataset.points) : -1;
  }, [name, reading]);

  await until(async () => (await stateOf('alpha')) === 'ready' && (await stateOf('beta')) === 'ready', 'alpha and beta in the table');
  check(true, 'both sample agents appear, ready');
  await page.waitForFunction(() => document.getElementById('broker').textContent === 'broker: connected');
  check(true, 'the broker shows as connected');
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'page: live');
  check(true, 'the page shows its stream as live');
  check((await rowOf(page, 'alpha')).sensors === '4', 'alpha has 4 sensors in the table');
  const sensorRows = await panel('alpha').locator('table.sensors tr').allTextContents();
  check(sensorRows.some((t) => t.includes('temperature') && t.includes('Cel') && t.includes('-40 .. 125') && t.includes('rw')),
    'the temperature sensor shows name, unit, range and access');

  // The hostile name and the odd shape, shown as text.
  await until(async () => (await stateOf(ODD_NAME)) === 'ready', 'the odd agent in the table');
  const odd = await page.evaluate((n) => ({
    scripts: document.querySelectorAll('script').length,
    bold: document.querySelectorAll('main b').length,
    title: Array.from(document.querySelectorAll('section.panel h2')).some((x) => x.textContent === n),
    raw: Array.from(document.querySelectorAll('section.panel pre.raw')).map((p) => p.textContent),
  }), ODD_NAME);
  check(odd.title, 'a name with quotes and <script> is shown as the text it is');
  check(odd.scripts === 2 && odd.bold === 0, 'no markup of the agent became part of the page');
  check(odd.raw.some((t) => t.includes('fan controller <b>v2</b>')), 'another shape of capability is shown as its JSON');
  oddSend('deviceinfo', ODD_REPORT);
  await until(async () => (await points(ODD_NAME, 'fan.rpm')) >= 1, 'the odd report plotted');
  check(true, 'numbers of a report of another shape are plotted by their path');

  // The long ones: the part kept, and the size of what was left out.
  await until(async () => (await stateOf(LONG_NAME)) === 'ready', 'the long agent in the table');
  const longCap = await until(() => panel(LONG_NAME).evaluate((p) => {
    const raw = p.querySelector('pre.raw');
    const note = p.querySelector('.left-out');
    return raw && note ? { raw: raw.textContent, note: note.textContent } : null;
  }), 'the long capability in its panel');
  const capLeftOut = Number((longCap.note.match(/^Cut short: (\d+) more bytes were left out\.$/) || [])[1]);
  check(longCap.raw.length > 60000 && longCap.raw.length <= 65536 && LONG_CAPABILITY.startsWith(longCap.raw),
    'a long capability shows its first 64 KiB (got ' + longCap.raw.length + ' characters)');
  check(capLeftOut === LONG_CAPABILITY.length - longCap.raw.length,
    'the page says how many bytes of the capability were left out (' + JSON.stringify(longCap.note) + ')');
  longSend('eventnotify', LONG_EVENT);
  const longEvent = await until(async () => {
    const t = await panel(LONG_NAME).locator('pre.notify').textContent();
    return t.includes('qqq') ? t : null;
  }, 'the long event in its panel');
  const cutAt = longEvent.indexOf('\n(cut short: ');
  const kept = longEvent.slice(longEvent.indexOf('\n') + 1, cutAt);
  const eventLeftOut = Number((longEvent.slice(cutAt).match(/^\n\(cut short: (\d+) more bytes were left out\)$/) || [])[1]);
  check(cutAt > 0 && kept.length > 60000 && LONG_EVENT.startsWith(kept) && eventLeftOut === LONG_EVENT.length - kept.length,
    'a long event shows its first part and the count left out (' + kept.length + ' kept, ' +
    JSON.stringify(longEvent.slice(cutAt + 1)) + ')');
  check(await panel('alpha').locator('.left-out').count() === 0, 'a whole capability says nothing was left out');

  // Auto-report: start, points drawn with their latest value, stop.
  await panel('alpha').locator('button.start').click();
  await until(async () => (await points('alpha', 'temperature')) >= 3, 'points of alpha\'s temperature');
  check(await panel('alpha').locator('.plot[data-reading="temperature"] canvas').count() > 0, 'the temperature plot of alpha draws its points');
  await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('auto-report started'), 'the start reply');
  check(!(await panel('alpha').locator('pre.reply').textContent()).includes('cut short'), 'the start reply is shown, whole');
  const startStatus = await panel('alpha').locator('.auto-sent').textContent();
  check(/^sent/.test(startStatus), 'the start button says it was sent (' + startStatus + ')');

  const plotTitle = await panel('alpha').locator('.plot-box', { has: page.locator('.plot[data-reading="temperature"]') }).locator('.plot-title').textContent();
  check(/^temperature -?\d+(\.\d+)? Cel at \S*\d\d?:\d\d:\d\d/.test(plotTitle), 'the plot\'s title gives the latest value with its unit and time (' + plotTitle + ')');
  const memTitle = await panel('alpha').locator('.plot-box', { has: page.locator('.plot[data-reading="memUsed"]') }).locator('.plot-title').textContent();
  check(/MiB/.test(memTitle), 'another reading carries its own unit (' + memTitle + ')');
  // The simulated temperature wanders by tenths around its start: the axis
  // shows a tenth of -40 .. 125 at least, inside that range.
  const axis = await page.evaluate(() => {
    const d = document.querySelector('section.panel[data-service="alpha"] .plot[data-reading="temperature"]');
    return [Number(d.dataset.ymin), Number(d.dataset.ymax)];
  });
  check(axis[1] - axis[0] >= 16.5 && axis[0] >= -40 && axis[1] <= 125,
    'the temperature axis spans a sensible part of its declared range (' + axis.join(' .. ') + ')');

  // An action, its reply, and the event it causes, marked by severity.
  await panel('alpha').locator('textarea.request').fill(
    '{"quilCommData":{"commCmd":525,"handlerName":"general","sensor":"temperature","value":60}}');
  await panel('alpha').locator('button.send').click();
  await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('temperature set to 60'), 'the action reply');
  check(true, 'an action\'s reply is shown when it comes');
  await until(async () => (await panel('alpha').locator('pre.notify').textContent()).includes('rose above'), 'the threshold event');
  const notifyMark = await panel('alpha').locator('.notify').evaluate((pre) => {
    const f = pre.previousElementSibling.querySelector('.flag');
    return f ? { text: f.textContent, cls: f.className, color: getComputedStyle(f).color } : null;
  });
  check(notifyMark && notifyMark.text === 'warning' && /\bwarn\b/.test(notifyMark.cls),
    'an event with severity "warning" is marked with the word and the warning colour (' + JSON.stringify(notifyMark) + ')');
  await until(async () => (await rowOf(page, 'alpha')).mark === 'warning', 'the warning in the table');
  check(true, 'the table marks the service with the warning too');

  // A refused request: the sample agent answers 403 for a read-only sensor.
  await panel('alpha').locator('textarea.request').fill(
    '{"quilCommData":{"commCmd":525,"handlerName":"general","sensor":"load1","value":1}}');
  await panel('alpha').locator('button.send').click();
  await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('403'), 'the refusal');
  const replyMark = await panel('alpha').locator('.reply').evaluate((pre) => {
    const f = pre.previousElementSibling.querySelector('.flag');
    return { text: f ? f.textContent : '', flag: f ? f.className : '', pre: pre.className };
  });
  check(/failed/.test(replyMark.text) && /403/.test(replyMark.text) && /\bbad\b/.test(replyMark.flag) && /\bbad\b/.test(replyMark.pre),
    'a reply with statuscode 403 is marked failed, in red (' + JSON.stringify(replyMark) + ')');
  // The send status sits beside the box and button it is about.
  const beside = await panel('alpha').evaluate((p) => {
    const box = p.querySelector('textarea.request').getBoundingClientRect();
    const send = p.querySelector('button.send').getBoundingClientRect();
    const st = p.querySelector('.send-sent');
    const r = st.getBoundingClientRect();
    return { text: st.textContent, gap: r.top - box.bottom, sameRow: r.top < send.bottom && r.bottom > send.top };
  });
  check(/^sent/.test(beside.text) && beside.gap >= 0 && beside.gap < 60 && beside.sameRow,
    'the send status stands next to the action box (' + JSON.stringify(beside) + ')');

  await until(async () => (await points('alpha', 'temperature')) >= 6, 'a few more points');
  await panel('alpha').locator('button.stop').click();
  await until(async () => (await panel('alpha').locator('pre.reply').textContent()).includes('auto-report stopped'), 'the stop reply');
  check(true, 'stop is answered and the reply shown');
  const heard = (await rowOf(page, 'alpha')).heard;
  check(/\d\d?:\d\d:\d\d/.test(heard), 'the table shows when alpha was last heard from (' + heard + ')');

  fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
  await page.screenshot({ path: screenshotPath, fullPage: true });
  check(fs.statSync(screenshotPath).size > 10000, 'screenshot saved to ' + screenshotPath);

  // A broker restart: the services stay, as gone, then come back.
  const before = await points('alpha', 'temperature');
  await stop(h.broker);
  await until(async () => /^gone \S*\d\d:\d\d/.test(await stateOf('alpha')) && /^gone/.test(await stateOf('beta')), 'alpha and beta shown as gone');
  check(true, 'after the broker goes the services stay, as gone with the time');
  const gone = await page.evaluate(() => ({
    broker: document.getElementById('broker').textContent,
    none: document.getElementById('none').hidden,
    panelGone: document.querySelector('section.panel[data-service="alpha"]').classList.contains('gone'),
    grey: getComputedStyle(document.querySelector('section.panel[data-service="alpha"] .plots')).filter,
    reply: document.querySelector('section.panel[data-service="alpha"] pre.reply').textContent,
  }));
  check(gone.broker === 'broker: disconnected' && gone.none, 'the page says the broker is lost, not "No services yet"');
  check(gone.panelGone && /grayscale/.test(gone.grey) && gone.reply.includes('auto-report stopped'),
    'alpha\'s panel is greyed and keeps its last reply');
  check(await points('alpha', 'temperature') === before, 'alpha\'s plot keeps its ' + before + ' points');
  await h.restartBroker();
  await until(async () => (await stateOf('alpha')) === 'ready' && (await stateOf('beta')) === 'ready', 'alpha and beta back');
  check(!(await panel('alpha').evaluate((p) => p.classList.contains('gone'))), 'alpha is back, its panel no longer greyed');
  await panel('alpha').locator('button.start').click();
  await until(async () => (await points('alpha', 'temperature')) >= before + 2, 'alpha\'s plot going on');
  check(true, 'alpha\'s plot goes on from its old points');
  await panel('alpha').locator('button.stop').click();
  check(/^gone/.test(await stateOf(ODD_NAME)), 'the odd agent, which does not come back, stays as gone');

  // The stream is cut: the page says so at once and greys what it shows.
  // beta leaves meanwhile; when the stream is back the page learns it from
  // the list the stream opens with.
  netErrorsExpected = true;
  relay.cut();
  const tCut = Date.now();
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'page: offline');
  const cutMs = Date.now() - tCut;
  const cut = await page.evaluate(() => ({
    cls: document.getElementById('stream').className,
    broker: document.getElementById('broker').textContent,
    grey: getComputedStyle(document.querySelector('main')).filter,
  }));
  check(/\bbad\b/.test(cut.cls) && cut.broker === 'broker: unknown' && /grayscale/.test(cut.grey),
    `a cut stream shows "page: offline" in red within ${cutMs} ms, greys the page and leaves the broker unknown`);
  await stop(beta);
  const listed = async () => {
    const r = await fetch(url.replace(/\?token=.*/, 'api/services'), { headers: { Authorization: 'Bearer ' + new URL(url).searchParams.get('token') } });
    return (await r.json()).services.map((x) => x.name);
  };
  await until(async () => !(await listed()).includes('beta'), 'serve to see beta leave');
  check((await stateOf('beta')) === 'ready', 'the page, offline, has not heard that beta left');
  relay.restore();
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'page: live');
  netErrorsExpected = false;
  await until(async () => /^gone/.test(await stateOf('beta')), 'beta gone');
  check(!(await page.evaluate(() => document.body.classList.contains('offline'))) && (await stateOf('alpha')) === 'ready',
    'back, the page is live again and no longer greyed, alpha still ready');
  check(true, 'back, the page learns from the list that beta went, and shows it as gone');
  await page.locator('#services tr[data-service="beta"] button.dismiss').click();
  await until(async () => (await rowOf(page, 'beta')) === null && (await panel('beta').count()) === 0, 'beta dismissed');
  check(true, 'a gone service is dismissed with its button');

  // Narrow screens.
  for (const width of [360, 390]) {
    await page.setViewportSize({ width, height: 780 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const o = await overflow(page);
    check(o.scrollWidth <= o.innerWidth && o.cut.length === 0,
      `at ${width} px nothing scrolls sideways or is cut off (scrollWidth ${o.scrollWidth}, innerWidth ${o.innerWidth}${o.cut.length ? ', cut: ' + o.cut.join('; ') : ''})`);
  }
  await page.setViewportSize({ width: 1400, height: 1000 });

  // A fleet: listed, reporting, then listed and filtered on a fresh page.
  const fleet = await runFleet(h.port);
  const readyFleet = async () => (await rows(page)).filter((r) => r.name.startsWith('fleet-') && r.state === 'ready').length;
  await until(async () => (await readyFleet()) === FLEET, FLEET + ' fleet services ready', 120000);
  check(true, FLEET + ' services are listed as they come');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const eventsSeen = async () => Number(await page.evaluate(() => document.body.dataset.events));
  const dropped0 = await page.evaluate(() => document.getElementById('dropped').textContent);
  const t0 = await taskTime();
  // In steps that fit the stream's queue, so none is dropped for the page.
  for (let round = 1; round <= 2; round++) {
    for (let from = 0; from < FLEET; from += 250) {
      const seen = await eventsSeen();
      fleet.report(round, from, from + 250);
      await until(async () => (await eventsSeen()) >= seen + 250, 'the fleet\'s reports', 60000);
    }
  }
  check(await page.evaluate(() => document.getElementById('dropped').textContent) === dropped0,
    'the page took the fleet\'s reports without losing any');
  const perEvent = ((await taskTime()) - t0) * 1000 / (2 * FLEET);
  console.log(`info the page spent ${perEvent.toFixed(3)} ms of its main thread per event (${2 * FLEET} reports of ${FLEET} services)`);
  check(await page.locator('section.panel').count() <= 6, 'the fleet gets no panel of its own unopened');

  const t1 = Date.now();
  await page.reload();
  await until(async () => (await readyFleet()) === FLEET, 'the fleet on a fresh page');
  const listMs = Date.now() - t1;
  const t2 = Date.now();
  await page.locator('#filter').fill('fleet-042');
  await until(async () => (await rows(page)).filter((r) => !r.hidden).length === 10, 'the filtered rows');
  const filterMs = Date.now() - t2;
  check(listMs < FLEET_MS && filterMs < FLEET_MS,
    `a fresh page lists ${FLEET} services in ${listMs} ms and filters them in ${filterMs} ms (bound ${FLEET_MS})`);
  const shown = (await rows(page)).filter((r) => !r.hidden);
  check(shown.every((r) => r.name.startsWith('fleet-042')) && shown.every((r) => /\d\d:\d\d/.test(r.heard)),
    'the filter keeps fleet-0420 .. 0429, each with when it was last heard from');
  await page.locator('#services tr[data-service="fleet-0421"] button.open').click();
  await until(async () => (await panel('fleet-0421').count()) === 1, 'fleet-0421\'s panel');
  check(await page.locator('section.panel').count() <= 6, 'a service\'s panel opens on demand, alone');
  fleet.report(3);
  await until(async () => / 24 % at /.test(await panel('fleet-0421').locator('.plot-title').textContent()), 'the level in fleet-0421\'s title');
  check(true, 'the opened panel plots the readings that come after');
  await fleet.close();

  // svctl goes: the page says so at once and greys what it shows.
  await page.locator('#filter').fill('');
  // Its last moments may refuse the page's new stream: the browser logs
  // that, and it is no fault of the page.
  const beforeEnd = Array.from(new Set(problems));
  const ended = h.stopServe();
  const t3 = Date.now();
  await page.waitForFunction(() => document.getElementById('stream').textContent === 'page: offline');
  const offlineMs = Date.now() - t3;
  const code = await ended;
  if (h.underWine) console.log('skip svctl serve exits 0 on SIGTERM: wine cannot deliver Ctrl+C to it, so it was killed');
  else check(code === 0, 'svctl serve exits 0 on SIGTERM');
  const offline = await page.evaluate(() => ({
    cls: document.getElementById('stream').className,
    broker: document.getElementById('broker').textContent,
    grey: getComputedStyle(document.querySelector('main')).filter,
  }));
  check(/\bbad\b/.test(offline.cls) && offline.broker !== 'broker: connected' && /grayscale/.test(offline.grey),
    `the page says "page: offline" in red ${offlineMs} ms after serve was told to end, greys what it shows, and no longer claims the broker (${offline.broker})`);

  const late = problems.filter((p) => !/Failed to load resource/.test(p));
  const distinct = Array.from(new Set(beforeEnd.concat(late)));
  check(distinct.length === 0, 'no page errors, console errors or dialogs' + (distinct.length ? ': ' + distinct.join('; ') : ''));
  await h.closeBrowser();
  await stop(alpha);
  await stop(h.broker);
}

main()
  .catch((e) => {
    failed++;
    console.log('FAIL ' + e.message);
  })
  .finally(async () => {
    await h.cleanup(failed > 0);
    console.log(passed + ' passed, ' + failed + ' failed');
    process.exit(failed > 0 ? 1 : 0);
  });
