// The plain Node.js service that the load benchmark runs beside the driver:
// the same job done the obvious way with http, vm and mqtt.js. For every
// table of a driver-instance document it serves POST <prefix><path>, runs
// the table's parse script in a vm context, publishes one JSON point per
// device result on data/<project>/<table>/<device> (QoS 0, answered once
// mqtt.js reports the message written) and replies as the script says.
//
//   node server.js --instance inst.json --port 8081 --mqtt 127.0.0.1:1883
//
// On SIGTERM it prints "node-peer: points written N, failed M" on standard
// error and exits.
'use strict';

const fs = require('fs');
const http = require('http');
const vm = require('vm');
const mqtt = require('mqtt');

const PREFIX = '/trelmovan-ingestor';

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of ['instance', 'port', 'mqtt']) {
    if (!out[need]) {
      console.error(`usage: node server.js --instance FILE --port N --mqtt HOST:PORT (missing --${need})`);
      process.exit(2);
    }
  }
  return out;
}

// One route per table: its compiled handler and its devices by custom id.
function loadRoutes(doc) {
  const routes = new Map();
  for (const table of doc.tables || []) {
    const settings = (table.device && table.device.settings) || {};
    const sandbox = vm.createContext({ console });
    new vm.Script(settings.parseHandler, { filename: `${table.id}.js` }).runInContext(sandbox);
    const devices = new Map();
    for (const d of table.devices || []) {
      const custom = d.device && d.device.settings && d.device.settings.customID;
      devices.set(custom || d.id, d.id);
    }
    routes.set(PREFIX + settings.path, {
      table: table.id,
      project: table.project || '',
      handler: sandbox.handler,
      context: { get: () => undefined, put: () => {}, containsKey: () => false },
      devices,
    });
  }
  return routes;
}

function sortedFields(values) {
  const out = {};
  for (const key of Object.keys(values || {}).sort()) {
    const v = values[key];
    if (v === null || v === undefined) continue;
    out[key] = typeof v === 'boolean' ? (v ? 1 : 0) : v;
  }
  return out;
}

function main() {
  const opts = args();
  const routes = loadRoutes(JSON.parse(fs.readFileSync(opts.instance, 'utf8')));
  const [host, port] = opts.mqtt.split(':');
  const client = mqtt.connect({ host, port: Number(port), protocolVersion: 4, clean: true, keepalive: 60 });
  let written = 0;
  let failed = 0;

  const publish = (topic, payload) =>
    new Promise((resolve) => {
      client.publish(topic, payload, { qos: 0, retain: false }, (err) => {
        if (err) failed++;
        else written++;
        resolve();
      });
    });

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://peer');
    const route = routes.get(url.pathname);
    if (!route) {
      res.writeHead(404).end('404 page not found\n');
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const query = {};
      for (const [k, v] of url.searchParams) (query[k] = query[k] || []).push(v);
      const headers = {};
      for (const [k, v] of Object.entries(req.headers)) headers[k] = [].concat(v);
      const request = {
        url: req.url,
        method: req.method,
        remoteAddr: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
        path: url.pathname,
        headers,
        pathVariables: {},
        query,
        rawQuery: url.search.slice(1),
        cookies: {},
        body: Buffer.concat(chunks).toString('utf8'),
      };
      let answer;
      try {
        answer = route.handler(route.context, request);
      } catch (e) {
        res.writeHead(500).end(String(e));
        return;
      }
      for (const r of answer.result || []) {
        const device = route.devices.get(r.id);
        if (!device) continue;
        const fields = sortedFields(r.values);
        if (Object.keys(fields).length === 0) continue;  // nothing to report, as the driver
        const point = {
          id: device,
          cid: '',
          source: 'device',
          fields,
          time: r.time || Date.now(),
          fieldTypes: null,
        };
        await publish(`data/${route.project}/${route.table}/${device}`, JSON.stringify(point));
      }
      const out = {};
      for (const [k, v] of Object.entries(answer.headers || {})) out[k] = v;
      const body = typeof answer.message === 'string' ? answer.message : JSON.stringify(answer.message ?? '');
      res.writeHead(answer.statusCode || 200, out).end(body);
    });
  });

  client.on('connect', () => {
    server.listen(Number(opts.port), '127.0.0.1', () => console.error(`node-peer: serving on ${opts.port}`));
  });
  client.on('error', (e) => console.error(`node-peer: mqtt: ${e.message}`));
  process.on('SIGTERM', () => {
    console.error(`node-peer: points written ${written}, failed ${failed}`);
    server.close();
    client.end(false, () => process.exit(0));
  });
}

main();
