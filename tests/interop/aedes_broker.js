// A plain Aedes broker for the interop road: anonymous, in memory, on the
// loopback port given as the first argument.  Ends on SIGTERM.
'use strict';
const net = require('net');
const { Aedes } = require('aedes');

async function main() {
  const port = Number(process.argv[2]);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    console.error('usage: node aedes_broker.js PORT');
    process.exit(2);
  }
  const broker = await Aedes.createBroker();
  const server = net.createServer(broker.handle);
  server.on('error', (err) => { console.error(`aedes: ${err.message}`); process.exit(1); });
  server.listen(port, '127.0.0.1', () => console.log(`aedes listening on 127.0.0.1:${port}`));
  const stop = () => server.close(() => broker.close(() => process.exit(0)));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
