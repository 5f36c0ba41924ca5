// A small MQTT 3.1.1 client over a plain socket: QoS 0 publish and
// subscribe, enough for one connection to play a fleet of agents.
'use strict';

const net = require('net');

function remainingLength(n) {
  const out = [];
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    out.push(b);
  } while (n > 0);
  return Buffer.from(out);
}

function text(s) {
  const b = Buffer.from(s, 'utf8');
  const len = Buffer.alloc(2);
  len.writeUInt16BE(b.length);
  return Buffer.concat([len, b]);
}

function packet(first, body) {
  return Buffer.concat([Buffer.from([first]), remainingLength(body.length), body]);
}

class MqttLite {
  constructor() {
    this.onMessage = () => {};
    this.buffer = Buffer.alloc(0);
    this.waiting = new Map();  // packet type -> resolve
    this.nextId = 1;
  }

  connect(port, clientId) {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(port, '127.0.0.1');
      this.socket.on('error', reject);
      this.socket.on('data', (d) => this.receive(d));
      this.socket.on('connect', () => {
        // Clean session, no keep-alive: the test's connection is short.
        const body = Buffer.concat([text('MQTT'), Buffer.from([4, 0x02, 0, 0]), text(clientId)]);
        this.waiting.set(2, resolve);
        this.socket.write(packet(0x10, body));
      });
    });
  }

  subscribe(filter) {
    const id = Buffer.alloc(2);
    id.writeUInt16BE(this.nextId++);
    return new Promise((resolve) => {
      this.waiting.set(9, resolve);
      this.socket.write(packet(0x82, Buffer.concat([id, text(filter), Buffer.from([0])])));
    });
  }

  // Queued on the socket; many of them go out in few writes.
  publish(topic, payload) {
    this.socket.write(packet(0x30, Buffer.concat([text(topic), Buffer.from(payload, 'utf8')])));
  }

  receive(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      let len = 0;
      let mul = 1;
      let i = 1;
      for (; i < this.buffer.length && i < 5; i++) {
        len += (this.buffer[i] & 0x7f) * mul;
        mul *= 128;
        if ((this.buffer[i] & 0x80) === 0) break;
      }
      if (i >= this.buffer.length || this.buffer.length < i + 1 + len) return;
      const first = this.buffer[0];
      const type = first >> 4;
      const body = this.buffer.subarray(i + 1, i + 1 + len);
      this.buffer = this.buffer.subarray(i + 1 + len);
      if (type === 3) {
        const tlen = body.readUInt16BE(0);
        const topic = body.subarray(2, 2 + tlen).toString('utf8');
        const qos = (first >> 1) & 3;  // subscribed at 0: always 0
        this.onMessage(topic, body.subarray(2 + tlen + (qos > 0 ? 2 : 0)).toString('utf8'));
      } else if (this.waiting.has(type)) {
        const resolve = this.waiting.get(type);
        this.waiting.delete(type);
        resolve();
      }
    }
  }

  close() {
    return new Promise((resolve) => {
      if (!this.socket || this.socket.destroyed) return resolve();
      this.socket.on('close', () => resolve());
      this.socket.end(Buffer.from([0xe0, 0]));
    });
  }
}

module.exports = { MqttLite };
