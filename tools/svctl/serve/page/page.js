// The page of svctl serve: the services and their readings, live from the
// event stream.  Every text that comes from an agent (names, capability,
// data) is untrusted and reaches the page only as textContent.
'use strict';

(function () {
  const token = new URLSearchParams(location.search).get('token') || '';
  const MAX_POINTS = 600;  // per plot: ten minutes at one report a second
  const MAX_SERIES = 12;   // numeric readings plotted per service
  // Members of a report that describe the message, not a reading.
  const BOOKKEEPING = new Set(['commCmd', 'seq', 'timestamp', 'requestID']);

  const services = new Map();  // name -> service record
  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function parseJson(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  function pretty(text) {
    const v = parseJson(text);
    return v === undefined ? text : JSON.stringify(v, null, 2);
  }

  function localTime(iso) {
    const d = new Date(iso);
    return isNaN(d) ? '' : d.toLocaleString();
  }

  // The sample agent's sensor list (quilCommData.infoSpec.sensors, each
  // with a name), or null for a capability of another shape.
  function sensorsOf(capability) {
    const doc = parseJson(capability);
    const q = doc && typeof doc === 'object' ? doc.quilCommData : undefined;
    const info = q && typeof q === 'object' ? q.infoSpec : undefined;
    const list = info && typeof info === 'object' ? info.sensors : undefined;
    if (!Array.isArray(list)) return null;
    if (!list.every((s) => s && typeof s === 'object' && typeof s.name === 'string'))
      return null;
    return list;
  }

  // The numeric readings of a report as [name, value] pairs: the members of
  // quilCommData.readings where there is such an object (null stays a
  // gap), else every number in the message but its bookkeeping, by path.
  function readingsOf(data) {
    const doc = parseJson(data);
    if (!doc || typeof doc !== 'object') return [];
    const q = doc.quilCommData && typeof doc.quilCommData === 'object' ? doc.quilCommData : doc;
    const out = [];
    if (q.readings && typeof q.readings === 'object' && !Array.isArray(q.readings)) {
      for (const [k, v] of Object.entries(q.readings)) {
        if (typeof v === 'number' && isFinite(v)) out.push([k, v]);
        else if (v === null) out.push([k, null]);
      }
      return out;
    }
    const walk = (obj, prefix, depth) => {
      for (const [k, v] of Object.entries(obj)) {
        if (out.length >= MAX_SERIES) return;
        if (depth === 0 && BOOKKEEPING.has(k)) continue;
        const path = prefix ? prefix + '.' + k : k;
        if (typeof v === 'number' && isFinite(v)) out.push([path, v]);
        else if (v && typeof v === 'object' && depth < 3) walk(v, path, depth + 1);
      }
    };
    walk(q, '', 0);
    return out;
  }

  function api(path, options) {
    const opts = Object.assign({ headers: {} }, options || {});
    opts.headers.Authorization = 'Bearer ' + token;
    return fetch(path, opts);
  }

  function servicePath(name, what) {
    return '/api/services/' + encodeURIComponent(name) + '/' + what;
  }

  // --- one service: its row in the table and its panel ---

  function makeService(name) {
    const s = { name, ready: false, since: null, capability: null, capLeftOut: 0, plots: new Map() };

    s.row = el('tr');
    s.row.dataset.service = name;
    s.cells = ['name', 'ready', 'since', 'sensors'].map((k) => {
      const td = el('td', 'c-' + k);
      s.row.appendChild(td);
      return td;
    });
    s.cells[0].textContent = name;
    $('services').tBodies[0].appendChild(s.row);

    const p = el('section', 'panel');
    p.dataset.service = name;
    s.panel = p;
    const head = el('div', 'panel-head');
    head.appendChild(el('h2', '', name));
    const start = el('button', 'start', 'Start auto-report');
    const stop = el('button', 'stop', 'Stop auto-report');
    head.appendChild(start);
    head.appendChild(stop);
    p.appendChild(head);
    s.sent = el('div', 'sent');
    p.appendChild(s.sent);

    p.appendChild(el('h3', '', 'Sensors'));
    s.capBox = el('div', 'capability');
    p.appendChild(s.capBox);

    p.appendChild(el('h3', '', 'Readings'));
    s.plotBox = el('div', 'plots');
    s.noPlot = el('div', 'note', 'No auto-report data yet.');
    p.appendChild(s.noPlot);
    p.appendChild(s.plotBox);

    p.appendChild(el('h3', '', 'Action'));
    s.request = el('textarea', 'request');
    s.request.spellcheck = false;
    s.request.value = '{"quilCommData":{"commCmd":523,"handlerName":"general"}}';
    p.appendChild(s.request);
    const row = el('div', 'row');
    const send = el('button', 'send', 'Send action');
    row.appendChild(send);
    p.appendChild(row);
    p.appendChild(el('h3', '', 'Last reply'));
    s.reply = el('pre', 'reply', '-');
    p.appendChild(s.reply);
    p.appendChild(el('h3', '', 'Last event'));
    s.notify = el('pre', 'notify', '-');
    p.appendChild(s.notify);

    start.addEventListener('click', () => post(s, servicePath(name, 'autoreport/start'), ''));
    stop.addEventListener('click', () => post(s, servicePath(name, 'autoreport/stop'), ''));
    send.addEventListener('click', () => post(s, servicePath(name, 'action'), s.request.value));

    $('panels').appendChild(p);
    services.set(name, s);
    renderCapability(s);
    renderState(s);
    return s;
  }

  async function post(s, path, body) {
    s.sent.textContent = 'sending ...';
    try {
      const res = await api(path, { method: 'POST', body });
      const answer = await res.json().catch(() => ({}));
      if (res.ok) {
        s.sent.textContent = 'sent (result ' + answer.result + '); the reply shows below when it comes';
      } else {
        const why = answer.error || (answer.result !== undefined ? 'result ' + answer.result : '');
        s.sent.textContent = 'not sent: HTTP ' + res.status + (why ? ', ' + why : '');
      }
    } catch (e) {
      s.sent.textContent = 'not sent: ' + e.message;
    }
  }

  function renderCapability(s) {
    s.capBox.replaceChildren();
    const sensors = s.capability === null ? null : sensorsOf(s.capability);
    if (s.capability === null) {
      s.capBox.appendChild(el('div', 'note', 'No capability yet.'));
    } else if (sensors) {
      const t = el('table', 'sensors');
      const hr = el('tr');
      ['name', 'unit', 'range', 'access'].forEach((h) => hr.appendChild(el('th', '', h)));
      t.appendChild(hr);
      for (const sensor of sensors) {
        const tr = el('tr');
        const range = (sensor.min !== undefined || sensor.max !== undefined)
          ? String(sensor.min ?? '') + ' .. ' + String(sensor.max ?? '') : '';
        [sensor.name, sensor.unit ?? '', range, sensor.access ?? ''].forEach((v) =>
          tr.appendChild(el('td', '', typeof v === 'string' ? v : JSON.stringify(v))));
        t.appendChild(tr);
      }
      s.capBox.appendChild(t);
      const more = el('details');
      more.appendChild(el('summary', '', 'capability as sent'));
      more.appendChild(el('pre', 'raw', pretty(s.capability)));
      s.capBox.appendChild(more);
    } else {
      s.capBox.appendChild(el('div', 'note', 'Not the sample agent\'s shape; the capability as sent:'));
      s.capBox.appendChild(el('pre', 'raw', pretty(s.capability)));
    }
    // serve keeps a bounded part of a long capability; say what it left out.
    if (s.capability !== null && s.capLeftOut > 0) {
      s.capBox.appendChild(el('div', 'note left-out',
        'Cut short: ' + s.capLeftOut + ' more bytes were left out.'));
    }
    s.cells[3].textContent = sensors ? String(sensors.length) : '-';
  }

  function renderState(s) {
    s.cells[1].textContent = s.ready ? 'yes' : 'no';
    s.cells[1].className = 'c-ready ' + (s.ready ? 'ok' : 'wait');
    s.cells[2].textContent = s.since ? localTime(s.since) : '';
    $('none').hidden = services.size > 0;
  }

  function removeService(name) {
    const s = services.get(name);
    if (!s) return;
    for (const plot of s.plots.values()) if (plot.graph) plot.graph.destroy();
    s.row.remove();
    s.panel.remove();
    services.delete(name);
    $('none').hidden = services.size > 0;
  }

  function clearServices() {
    for (const name of Array.from(services.keys())) removeService(name);
  }

  function plot(s, when, data) {
    const readings = readingsOf(data);
    const t = new Date(when);
    for (const [name, value] of readings) {
      let p = s.plots.get(name);
      if (!p) {
        if (s.plots.size >= MAX_SERIES) continue;
        const box = el('div', 'plot-box');
        box.appendChild(el('div', 'plot-title', name));
        const div = el('div', 'plot');
        div.dataset.reading = name;
        box.appendChild(div);
        s.plotBox.appendChild(box);
        p = { div, rows: [], graph: null };
        s.plots.set(name, p);
      }
      p.rows.push([t, value]);
      if (p.rows.length > MAX_POINTS) p.rows.shift();
      // The reading's name stays out of the plot: it is shown above it as
      // text, so nothing of the agent's goes through the plot's markup.
      if (!p.graph) {
        p.graph = new Dygraph(p.div, p.rows, {
          labels: ['time', 'value'],
          legend: 'never',
          drawPoints: true,
          pointSize: 2,
          connectSeparatedPoints: false,
          axisLabelFontSize: 11,
          yAxisLabelWidth: 56,
        });
      } else {
        p.graph.updateOptions({ file: p.rows });
      }
      p.div.dataset.points = String(p.rows.filter((r) => r[1] !== null).length);
    }
    s.noPlot.hidden = s.plots.size > 0;
  }

  // --- the stream ---

  function setBadge(id, text, cls) {
    const b = $(id);
    b.textContent = text;
    b.className = 'badge ' + cls;
  }

  function setBroker(state) {
    const cls = state === 'connected' ? 'ok' : state === 'disconnected' ? 'bad' : 'wait';
    setBadge('broker', 'broker: ' + state, cls);
    document.body.dataset.broker = state;
  }

  // The count of bytes serve left out of a long text, 0 when it is whole.
  function leftOutOf(n) {
    return typeof n === 'number' && n > 0 ? n : 0;
  }

  function leftOutNote(e) {
    const n = leftOutOf(e.dataLeftOut);
    return n > 0 ? '\n(cut short: ' + n + ' more bytes were left out)' : '';
  }

  function applySnapshot(snap) {
    if (!snap || !Array.isArray(snap.services)) return;
    setBroker(snap.broker);
    const seen = new Set();
    for (const item of snap.services) {
      if (!item || typeof item.name !== 'string') continue;
      seen.add(item.name);
      const s = services.get(item.name) || makeService(item.name);
      s.ready = !!item.ready;
      s.since = item.since || null;
      const leftOut = leftOutOf(item.capabilityLeftOut);
      if (s.capability !== (item.capability ?? null) || s.capLeftOut !== leftOut) {
        s.capability = item.capability ?? null;
        s.capLeftOut = leftOut;
        renderCapability(s);
      }
      renderState(s);
    }
    for (const name of Array.from(services.keys())) if (!seen.has(name)) removeService(name);
    $('none').hidden = services.size > 0;
  }

  function applyEvent(e) {
    switch (e.event) {
      case 0:
        setBroker('disconnected');
        clearServices();
        return;
      case 1:
        setBroker('connected');
        return;
      case 3:
        removeService(e.service);
        return;
    }
    const s = services.get(e.service) || makeService(e.service);
    switch (e.event) {
      case 2:
      case 4:
        if (!s.ready) s.since = e.time;
        s.ready = true;
        s.capability = e.data;
        s.capLeftOut = leftOutOf(e.dataLeftOut);
        renderCapability(s);
        renderState(s);
        break;
      case 5:
        plot(s, e.time, e.data);
        break;
      case 6:
        s.reply.textContent = localTime(e.time) + '\n' + pretty(e.data) + leftOutNote(e);
        break;
      case 7:
        s.notify.textContent = localTime(e.time) + '\n' + pretty(e.data) + leftOutNote(e);
        break;
    }
  }

  let lost = 0;

  function resync() {
    api('/api/services')
      .then((r) => (r.ok ? r.json() : null))
      .then(applySnapshot)
      .catch(() => {});
  }

  function connect() {
    const es = new EventSource('/api/events?token=' + encodeURIComponent(token));
    es.addEventListener('open', () => setBadge('stream', 'page: live', 'ok'));
    es.addEventListener('error', () => setBadge('stream', 'page: reconnecting to svctl', 'bad'));
    es.addEventListener('snapshot', (m) => applySnapshot(parseJson(m.data)));
    es.addEventListener('dropped', (m) => {
      const d = parseJson(m.data) || {};
      lost = d.droppedTotal || lost + (d.dropped || 0);
      const b = $('dropped');
      b.hidden = false;
      b.textContent = lost + ' events lost (this page was too slow)';
      // What was lost may have been a service coming or going.
      resync();
    });
    es.addEventListener('message', (m) => {
      const e = parseJson(m.data);
      if (e && typeof e.event === 'number' && typeof e.service === 'string') applyEvent(e);
    });
  }

  if (!token) {
    $('notoken').hidden = false;
    setBadge('stream', 'page: no token', 'bad');
    return;
  }
  connect();
})();
