// Makes docs/svctl-serve.png: svctl serve's page at a desktop width with
// two sample agents reporting, one of them warm enough to warn.
//   node screenshot.js SVCTL SV_AGENT OUT.png [WIDTH]
// Run from the build's tests/tools/web (after ctest -R svctl_serve_npm_ci).
'use strict';

const { Harness, until, stop } = require('./harness');

const [svctlPath, agentPath, outPath, widthArg] = process.argv.slice(2);
const width = Number(widthArg) || 1280;
if (!svctlPath || !agentPath || !outPath) {
  console.error('usage: node screenshot.js SVCTL SV_AGENT OUT.png [WIDTH]');
  process.exit(2);
}

const h = new Harness('svctl-shot-');

async function main() {
  const brokerArg = await h.startBroker();
  const url = await h.startServe(svctlPath, brokerArg);
  const agents = ['greenhouse', 'boiler-room'].map((name) =>
    h.start(name, agentPath, ['--dev', 'shot-' + name, '--name', name, '--broker', brokerArg]));
  const page = await h.startBrowser(width, 900);
  await page.goto(url);
  const panel = (name) => page.locator('section.panel[data-service="' + name + '"]');
  const points = (name) => page.evaluate((n) => {
    const d = document.querySelector('section.panel[data-service="' + n + '"] .plot[data-reading="temperature"]');
    return d ? Number(d.dataset.points) : 0;
  }, name);
  await until(async () => (await panel('greenhouse').count()) === 1 && (await panel('boiler-room').count()) === 1, 'both panels');
  for (const name of ['greenhouse', 'boiler-room']) await panel(name).locator('button.start').click();
  await until(async () => (await points('boiler-room')) >= 8, 'a few points');
  await panel('boiler-room').locator('textarea.request').fill(
    '{"quilCommData":{"commCmd":525,"handlerName":"general","sensor":"temperature","value":58}}');
  await panel('boiler-room').locator('button.send').click();
  await until(async () => (await panel('boiler-room').locator('pre.notify').textContent()).includes('rose above'), 'the warning');
  await until(async () => (await points('boiler-room')) >= 20, 'more points', 60000);
  await page.screenshot({ path: outPath, fullPage: true });
  console.log('wrote ' + outPath);
  await h.closeBrowser();
  for (const a of agents) await stop(a);
  await h.stopServe();
  await stop(h.broker);
}

main()
  .then(() => h.cleanup(false))
  .catch(async (e) => {
    console.log('FAIL ' + e.message);
    await h.cleanup(true);
    process.exit(1);
  });
