// The page of svctl serve: the services and their readings, live from the
// event stream.  Every text that comes from an agent (names, capability,
// data) is untrusted and reaches the page only as textContent.
//
// Events only change the records; what they touch is drawn at most every
// FLUSH_MS, and only what is on the page: a table row per service, and a
// panel with plots for the services the operator opened.
'use strict';

(function () {
  const token = new URLSearchParams(location.search).get('token') || '';
  const MAX_POINTS = 600;  // per plot: ten minutes at one report a second
  const MAX_SERIES = 12;   // numeric readings plotted per service
  const AUTO_OPEN = 4;     // a small fleet gets its panels without a click
  const FLUSH_MS = 200;
  const RECONNECT_MS = 3000;
  // Gone services kept, the oldest dropped beyond: names that come and go
  // on the broker must not grow this page without end.
  const MAX_GONE = 1000;
  // Members of a report that describe the message, not a reading.
  const BOOKKEEPING = new Set(['commCmd', 'seq', 'timestamp', 'requestID']);

  const services = new Map();  // name -> service record
  const dirty = new Set();     // records to draw at the next flush
  let flushTimer = null;
  let filterText = '';
  let eventCount = 0;
  let goneCount = 0;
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

  // Today's times as the clock shows them, older ones with their date.
  function shortTime(iso) {
    const d = new Date(iso);
    if (isNaN(d)) return '';
    return d.toDateString() === new Date().toDateString()
      ? d.toLocaleTimeString() : d.toLocaleString();
  }

  function formatNumber(v) {
    if (Number.isInteger(v)) return String(v);
    if (Math.abs(v) >= 1000) return String(Math.round(v * 10) / 10);
    return String(Number(v.toPrecision(4)));
  }

  // "1" is the unit of a plain number.
  function withUnit(v, unit) {
    return unit && unit !== '1' ? formatNumber(v) + ' ' + unit : formatNumber(v);
  }

  // The first member called key, searched breadth first a few levels deep.
  function findMember(doc, key) {
    let level = [doc];
    for (let depth = 0; depth < 4 && level.length; depth++) {
      const next = [];
      for (const o of level) {
        if (!o || typeof o !== 'object' || Array.isArray(o)) continue;
        if (Object.prototype.hasOwnProperty.call(o, key)) return o[key];
        for (const v of Object.values(o)) if (v && typeof v === 'object') next.push(v);
      }
      level = next;
    }
    return undefined;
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

  // An event's severity as a word and how loud to show it.
  function severityOf(data) {
    const v = findMember(parseJson(data), 'severity');
    if (typeof v !== 'string' || v === '') return null;
    const word = v.slice(0, 24).toLowerCase();
    const cls = /^(err|crit|alarm|alert|fatal|emerg|severe)/.test(word) ? 'bad'
      : /^warn/.test(word) ? 'warn' : 'info';
    return { word, cls };
  }

  // A reply's statuscode, as in the sample agent's response object.
  function statusOf(data) {
    const v = findMember(parseJson(data), 'statuscode');
    return typeof v === 'number' && isFinite(v) ? v : null;
  }

  // The y-axis: never narrower than a tenth of the declared range (or of
  // the value itself when that is smaller, so a counter with a huge range
  // is not flattened), kept inside the range while the data is.
  function axisRange(rows, info) {
    let lo = Infinity;
    let hi = -Infinity;
    for (const r of rows) {
      if (r[1] === null) continue;
      if (r[1] < lo) lo = r[1];
      if (r[1] > hi) hi = r[1];
    }
    if (lo > hi) return null;
    const min = info && typeof info.min === 'number' ? info.min : null;
    const max = info && typeof info.max === 'number' ? info.max : null;
    const mid = (lo + hi) / 2;
    let span = Math.abs(mid) * 0.1;
    if (min !== null && max !== null && max > min)
      span = Math.min((max - min) / 10, Math.abs(mid) || (max - min) / 10);
    span = Math.max(span, (hi - lo) * 1.1) || 1;
    let a = mid - span / 2;
    let b = mid + span / 2;
    if (min !== null && a < min && lo >= min) { b += min - a; a = min; }
    if (max !== null && b > max && hi <= max) { a -= b - max; b = max; }
    if (min !== null && a < min && lo >= min) a = min;
    return [a, b];
  }

  // The count of bytes serve left out of a long text, 0 when it is whole.
  function leftOutOf(n) {
    return typeof n === 'number' && n > 0 ? n : 0;
  }

  function api(path, options) {
    const opts = Object.assign({ headers: {} }, options || {});
    opts.headers.Authorization = 'Bearer ' + token;
    return fetch(path, opts);
  }

  function servicePath(name, what) {
    return '/api/services/' + encodeURIComponent(name) + '/' + what;
  }

  // --- the records ---

  // state: 'ready', 'waiting' (listed, no capability yet) or 'gone'.
  function makeService(name, state) {
    const s = {
      name, state, since: null, heard: null, goneAt: null,
      capability: null, capLeftOut: 0, sensors: null, info: new Map(),
      series: new Map(),  // reading -> { rows, shown }
      reply: null, notify: null, capChanged: true,
      panel: null,
    };
    s.row = el('tr');
    s.row.dataset.service = name;
    const nameCell = el('td', 'c-name');
    s.openButton = el('button', 'open link', name);
    s.openButton.title = 'show or hide its panel';
    s.openButton.addEventListener('click', () => (s.panel ? closePanel(s) : openPanel(s, true)));
    s.mark = el('span', 'mark');
    nameCell.append(s.openButton, s.mark);
    s.cells = {
      state: el('td', 'c-state'),
      heard: el('td', 'c-heard'),
      since: el('td', 'c-since'),
      sensors: el('td', 'c-sensors'),
    };
    s.row.append(nameCell, s.cells.state, s.cells.heard, s.cells.since, s.cells.sensors);
    s.row.hidden = !matchesFilter(name);
    $('services').tBodies[0].appendChild(s.row);
    services.set(name, s);
    if (services.size <= AUTO_OPEN) openPanel(s, false);
    updateCounts();
    touch(s);
    return s;
  }

  function setCapability(s, text, leftOut) {
    if (s.capability === text && s.capLeftOut === leftOut) return;
    s.capability = text;
    s.capLeftOut = leftOut;
    s.sensors = text === null ? null : sensorsOf(text);
    s.info = new Map();
    for (const sensor of s.sensors || []) s.info.set(sensor.name, sensor);
    s.capChanged = true;
  }

  function markGone(s, when) {
    if (s.state === 'gone') return;
    s.state = 'gone';
    s.goneAt = when;
    // The lines break where it went; they go on if it comes back.
    const t = new Date(when);
    for (const se of s.series.values()) pushRow(se, [t, null]);
    touch(s);
    if (++goneCount > MAX_GONE) {
      let oldest = null;
      for (const o of services.values())
        if (o.state === 'gone' && (!oldest || o.goneAt < oldest.goneAt)) oldest = o;
      dismiss(oldest);
    }
  }

  function dismiss(s) {
    if (s.state === 'gone') goneCount--;
    closePanel(s);
    s.row.remove();
    services.delete(s.name);
    dirty.delete(s);
    updateCounts();
  }

  function pushRow(se, row) {
    se.rows.push(row);
    if (se.rows.length > MAX_POINTS) se.rows.shift();
  }

  function addReport(s, when, data) {
    const t = new Date(when);
    for (const [name, value] of readingsOf(data)) {
      let se = s.series.get(name);
      if (!se) {
        if (s.series.size >= MAX_SERIES) continue;
        se = { rows: [], last: null };
        s.series.set(name, se);
      }
      pushRow(se, [t, value]);
      se.last = [when, value];
    }
  }

  // --- drawing ---

  function touch(s) {
    dirty.add(s);
    if (flushTimer === null) flushTimer = setTimeout(flush, FLUSH_MS);
  }

  function flush() {
    flushTimer = null;
    for (const s of dirty) {
      renderRow(s);
      if (s.panel) renderPanel(s);
    }
    dirty.clear();
    document.body.dataset.events = String(eventCount);
  }

  function stateText(s) {
    if (s.state === 'gone') return 'gone ' + shortTime(s.goneAt);
    return s.state === 'ready' ? 'ready' : 'waiting';
  }

  function markOf(s) {
    if (s.notify && s.notify.severity && s.notify.severity.cls !== 'info') return s.notify.severity;
    if (s.reply && s.reply.status !== null && s.reply.status >= 400)
      return { word: 'reply ' + s.reply.status, cls: 'bad' };
    return null;
  }

  function renderRow(s) {
    const c = s.cells;
    c.state.replaceChildren(el('span', 'state ' + s.state, stateText(s)));
    if (s.state === 'gone') {
      const b = el('button', 'dismiss', 'Dismiss');
      b.addEventListener('click', () => dismiss(s));
      c.state.appendChild(b);
    }
    c.heard.textContent = s.heard ? shortTime(s.heard) : '-';
    c.since.textContent = s.since ? shortTime(s.since) : '';
    c.sensors.textContent = s.sensors ? String(s.sensors.length) : '-';
    s.row.classList.toggle('gone', s.state === 'gone');
    s.row.classList.toggle('opened', !!s.panel);
    const m = markOf(s);
    s.mark.textContent = m ? m.word : '';
    s.mark.className = 'mark' + (m ? ' flag ' + m.cls : '');
  }

  function openPanel(s, scroll) {
    if (s.panel) return;
    const p = el('section', 'panel');
    p.dataset.service = s.name;
    s.panel = p;
    const head = el('div', 'panel-head');
    head.appendChild(el('h2', '', s.name));
    const close = el('button', 'close', 'Close');
    close.title = 'hide this panel (the service stays in the table)';
    head.appendChild(close);
    p.appendChild(head);
    s.p = {};
    s.p.status = el('div', 'status');
    p.appendChild(s.p.status);

    const auto = el('div', 'row');
    const start = el('button', 'start', 'Start auto-report');
    const stop = el('button', 'stop', 'Stop auto-report');
    s.p.autoSent = el('span', 'sent auto-sent');
    auto.append(start, stop, s.p.autoSent);
    p.appendChild(auto);

    p.appendChild(el('h3', '', 'Readings'));
    s.p.noPlot = el('div', 'note', 'No auto-report data yet.');
    s.p.plotBox = el('div', 'plots');
    p.append(s.p.noPlot, s.p.plotBox);
    s.p.plots = new Map();

    p.appendChild(el('h3', '', 'Action'));
    s.p.request = el('textarea', 'request');
    s.p.request.spellcheck = false;
    s.p.request.value = '{"quilCommData":{"commCmd":523,"handlerName":"general"}}';
    p.appendChild(s.p.request);
    const row = el('div', 'row');
    const send = el('button', 'send', 'Send action');
    s.p.sent = el('span', 'sent send-sent');
    row.append(send, s.p.sent);
    p.appendChild(row);

    p.appendChild(el('h3', '', 'Last reply'));
    s.p.replyMark = el('div', 'mark-line');
    s.p.reply = el('pre', 'reply', '-');
    p.append(s.p.replyMark, s.p.reply);
    p.appendChild(el('h3', '', 'Last event'));
    s.p.notifyMark = el('div', 'mark-line');
    s.p.notify = el('pre', 'notify', '-');
    p.append(s.p.notifyMark, s.p.notify);

    p.appendChild(el('h3', '', 'Sensors'));
    s.p.capBox = el('div', 'capability');
    p.appendChild(s.p.capBox);

    close.addEventListener('click', () => closePanel(s));
    start.addEventListener('click', () => post(s, s.p.autoSent, servicePath(s.name, 'autoreport/start'), ''));
    stop.addEventListener('click', () => post(s, s.p.autoSent, servicePath(s.name, 'autoreport/stop'), ''));
    send.addEventListener('click', () => post(s, s.p.sent, servicePath(s.name, 'action'), s.p.request.value));

    // One opened by hand goes first, where it is scrolled to.
    if (scroll) $('panels').prepend(p);
    else $('panels').appendChild(p);
    s.capChanged = true;
    renderPanel(s);
    renderRow(s);
    if (scroll) p.scrollIntoView({ block: 'start' });
  }

  function closePanel(s) {
    if (!s.panel) return;
    for (const plot of s.p.plots.values()) plot.graph.destroy();
    s.panel.remove();
    s.panel = null;
    s.p = null;
    renderRow(s);
  }

  async function post(s, where, path, body) {
    const mark = (cls) => ['wait', 'ok', 'bad'].forEach((c) => where.classList.toggle(c, c === cls));
    mark('wait');
    where.textContent = 'sending ...';
    let text;
    let cls = 'bad';
    try {
      const res = await api(path, { method: 'POST', body });
      const answer = await res.json().catch(() => ({}));
      if (res.ok) {
        text = 'sent; the reply shows below when it comes';
        cls = 'ok';
      } else {
        const why = answer.error || (answer.result !== undefined ? 'result ' + answer.result : '');
        text = 'not sent: HTTP ' + res.status + (why ? ', ' + why : '');
      }
    } catch (e) {
      text = 'not sent: ' + e.message;
    }
    if (s.p && (where === s.p.sent || where === s.p.autoSent)) {
      mark(cls);
      where.textContent = text + ' (' + new Date().toLocaleTimeString() + ')';
    }
  }

  function renderPanel(s) {
    const p = s.p;
    s.panel.classList.toggle('gone', s.state === 'gone');
    const parts = [stateText(s)];
    if (s.since && s.state !== 'gone') parts.push('since ' + shortTime(s.since));
    parts.push('last heard ' + (s.heard ? shortTime(s.heard) : '-'));
    p.status.replaceChildren(el('span', 'state ' + s.state, parts.join(' · ')));
    if (s.state === 'gone') {
      const b = el('button', 'dismiss', 'Dismiss');
      b.addEventListener('click', () => dismiss(s));
      p.status.appendChild(b);
    }
    if (s.capChanged) {
      renderCapability(s);
      s.capChanged = false;
    }
    renderPlots(s);
    renderMessage(p.reply, p.replyMark, s.reply, (r) => (r.status === null ? null
      : r.status >= 400 ? { word: 'failed: status ' + r.status, cls: 'bad' }
        : { word: 'status ' + r.status, cls: 'muted' }));
    renderMessage(p.notify, p.notifyMark, s.notify, (n) => n.severity);
  }

  function renderMessage(pre, markBox, msg, markFn) {
    if (!msg) return;
    if (pre.dataset.time === msg.time) return;
    pre.dataset.time = msg.time;
    pre.textContent = shortTime(msg.time) + '\n' + pretty(msg.data) +
      (msg.leftOut > 0 ? '\n(cut short: ' + msg.leftOut + ' more bytes were left out)' : '');
    const m = markFn(msg);
    markBox.replaceChildren();
    if (m) markBox.appendChild(el('span', 'flag ' + m.cls, m.word));
    pre.className = pre.className.split(' ')[0] + (m ? ' ' + m.cls : '');
  }

  function renderCapability(s) {
    const box = s.p.capBox;
    box.replaceChildren();
    if (s.capability === null) {
      box.appendChild(el('div', 'note', 'No capability yet.'));
    } else if (s.sensors) {
      const wrap = el('div', 'scroll-x');
      const t = el('table', 'sensors');
      const hr = el('tr');
      ['name', 'unit', 'range', 'access'].forEach((h) => hr.appendChild(el('th', '', h)));
      t.appendChild(hr);
      for (const sensor of s.sensors) {
        const tr = el('tr');
        const range = (sensor.min !== undefined || sensor.max !== undefined)
          ? String(sensor.min ?? '') + ' .. ' + String(sensor.max ?? '') : '';
        [sensor.name, sensor.unit ?? '', range, sensor.access ?? ''].forEach((v) =>
          tr.appendChild(el('td', '', typeof v === 'string' ? v : JSON.stringify(v))));
        t.appendChild(tr);
      }
      wrap.appendChild(t);
      box.appendChild(wrap);
      const more = el('details');
      more.appendChild(el('summary', '', 'capability as sent'));
      more.appendChild(el('pre', 'raw', pretty(s.capability)));
      box.appendChild(more);
    } else {
      box.appendChild(el('div', 'note', 'Not the sample agent\'s shape; the capability as sent:'));
      box.appendChild(el('pre', 'raw', pretty(s.capability)));
    }
    // serve keeps a bounded part of a long capability; say what it left out.
    if (s.capability !== null && s.capLeftOut > 0) {
      box.appendChild(el('div', 'note left-out',
        'Cut short: ' + s.capLeftOut + ' more bytes were left out.'));
    }
  }

  function renderPlots(s) {
    const p = s.p;
    for (const [name, se] of s.series) {
      let plot = p.plots.get(name);
      if (!plot) {
        const box = el('div', 'plot-box');
        const title = el('div', 'plot-title');
        const div = el('div', 'plot');
        div.dataset.reading = name;
        box.append(title, div);
        p.plotBox.appendChild(box);
        plot = { title, div, graph: null, drawn: null, rowCount: -1 };
        p.plots.set(name, plot);
      }
      const lastRow = se.rows[se.rows.length - 1];
      if (plot.drawn === lastRow && plot.rowCount === se.rows.length) continue;
      plot.drawn = lastRow;
      plot.rowCount = se.rows.length;
      const info = s.info.get(name);
      const unit = info && typeof info.unit === 'string' ? info.unit : '';
      // The reading's name stays out of the plot: it is shown above it as
      // text, so nothing of the agent's goes through the plot's markup.
      plot.title.replaceChildren(el('span', 'plot-name', name));
      if (se.last) {
        const v = se.last[1];
        plot.title.append(' ', el('span', 'plot-value', v === null ? 'no reading' : withUnit(v, unit)),
          ' ', el('span', 'plot-time', 'at ' + shortTime(se.last[0])));
      }
      const range = axisRange(se.rows, info);
      const options = { file: se.rows, valueRange: range };
      if (!plot.graph) {
        plot.graph = new Dygraph(plot.div, se.rows, {
          labels: ['time', 'value'],
          legend: 'never',
          drawPoints: true,
          pointSize: 2,
          connectSeparatedPoints: false,
          axisLabelFontSize: 11,
          yAxisLabelWidth: 50,
          valueRange: range,
        });
      } else {
        plot.graph.updateOptions(options);
      }
      plot.div.dataset.points = String(se.rows.filter((r) => r[1] !== null).length);
      if (range) {
        plot.div.dataset.ymin = String(range[0]);
        plot.div.dataset.ymax = String(range[1]);
      }
    }
    p.noPlot.hidden = s.series.size > 0;
  }

  // --- the table's filter ---

  function matchesFilter(name) {
    return filterText === '' || name.toLowerCase().includes(filterText);
  }

  function applyFilter() {
    filterText = $('filter').value.trim().toLowerCase();
    for (const s of services.values()) s.row.hidden = !matchesFilter(s.name);
    updateCounts();
  }

  function updateCounts() {
    let gone = 0;
    let shown = 0;
    for (const s of services.values()) {
      if (s.state === 'gone') gone++;
      if (!s.row.hidden) shown++;
    }
    const parts = [services.size + ' services'];
    if (gone) parts.push(gone + ' gone');
    if (filterText) parts.push(shown + ' shown');
    $('count').textContent = parts.join(', ');
    $('none').hidden = services.size > 0;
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

  function setOnline(online) {
    live = online;
    document.body.classList.toggle('offline', !online);
    if (online) {
      setBadge('stream', 'page: live', 'ok');
      return;
    }
    setBadge('stream', 'page: offline', 'bad');
    // What svctl last said of the broker may no longer hold.
    setBadge('broker', 'broker: unknown', 'wait');
    document.body.dataset.broker = 'unknown';
  }

  function applySnapshot(snap) {
    if (!snap || !Array.isArray(snap.services)) return;
    setBroker(snap.broker);
    const seen = new Set();
    for (const item of snap.services) {
      if (!item || typeof item.name !== 'string') continue;
      seen.add(item.name);
      const s = services.get(item.name) || makeService(item.name, 'waiting');
      if (s.state === 'gone') goneCount--;
      s.state = item.ready ? 'ready' : 'waiting';
      s.goneAt = null;
      s.since = item.since || null;
      if (typeof item.heard === 'string' && (!s.heard || item.heard > s.heard)) s.heard = item.heard;
      setCapability(s, item.capability ?? null, leftOutOf(item.capabilityLeftOut));
      touch(s);
    }
    // Gone while this page did not hear: the time is when it noticed.
    const now = new Date().toISOString();
    for (const s of services.values()) if (!seen.has(s.name)) markGone(s, now);
    updateCounts();
  }

  function applyEvent(e) {
    eventCount++;
    switch (e.event) {
      case 0:
        setBroker('disconnected');
        for (const s of services.values()) markGone(s, e.time);
        updateCounts();
        return;
      case 1:
        setBroker('connected');
        return;
      case 3: {
        const s = services.get(e.service);
        if (s) markGone(s, e.time);
        updateCounts();
        return;
      }
    }
    const s = services.get(e.service) || makeService(e.service, 'waiting');
    s.heard = e.time;
    // The library passes on only what ready services send.
    if (s.state !== 'ready') {
      if (s.state === 'gone') goneCount--;
      s.since = e.time;
      s.state = 'ready';
      s.goneAt = null;
      updateCounts();
    }
    switch (e.event) {
      case 2:
      case 4:
        setCapability(s, e.data, leftOutOf(e.dataLeftOut));
        break;
      case 5:
        addReport(s, e.time, e.data);
        break;
      case 6:
        s.reply = { time: e.time, data: e.data, leftOut: leftOutOf(e.dataLeftOut), status: statusOf(e.data) };
        break;
      case 7:
        s.notify = { time: e.time, data: e.data, leftOut: leftOutOf(e.dataLeftOut), severity: severityOf(e.data) };
        break;
    }
    touch(s);
  }

  let lost = 0;
  let source = null;
  let live = false;

  // An answer that comes after the stream went would show a broker state
  // that nothing vouches for now; the stream's own list redoes it when back.
  function resync() {
    api('/api/services')
      .then((r) => (r.ok ? r.json() : null))
      .then((snap) => { if (live) applySnapshot(snap); })
      .catch(() => {});
  }

  function connect() {
    const es = new EventSource('/api/events?token=' + encodeURIComponent(token));
    source = es;
    // The stream opens with the list: the page is live again from there.
    es.addEventListener('snapshot', (m) => {
      applySnapshot(parseJson(m.data));
      setOnline(true);
    });
    es.addEventListener('error', () => {
      setOnline(false);
      // The browser retries a dropped stream by itself, but not one that
      // was refused (a restarted svctl has another token, or is full).
      if (es.readyState === EventSource.CLOSED && source === es) {
        source = null;
        setTimeout(connect, RECONNECT_MS);
      }
    });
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

  $('filter').addEventListener('input', applyFilter);
  if (!token) {
    $('notoken').hidden = false;
    setBadge('stream', 'page: no token', 'bad');
    return;
  }
  connect();
})();
