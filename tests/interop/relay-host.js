'use strict';
// The host's end of a relay room, written separately from the receiver's
// C++ code on Node's `tls` and libsodium's JavaScript build: hello line,
// ready line, stream header and authentication record, then it sends a block
// of random bytes and echoes every application record it receives.
//
// Usage: node relay-host.js REQUEST.json, where the request is
//   {"host","port","ca": PEM file,"key": hex room key,"role":"mac","send": byte count}
// It prints one line per step ("authenticated", "sent N sha256 HEX") and,
// when the connection ends, "received N sha256 HEX" for what it got.

const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const tls = require('tls');
const sodium = require('libsodium-wrappers');

// Shared with the receiver; one differing byte and nothing opens.
const RELAY_LABEL = 'slate-relay.v1/';
const HOST_TO_TABLET = 'host>tablet';
const TABLET_TO_HOST = 'tablet>host';
const AUTH_TEXT = 'slate-relay-auth/1';
const MAX_PLAINTEXT = 65536;
const OVERHEAD = 17;

function directionKey(secret, word) {
  return sodium.crypto_generichash(32, sodium.from_string(RELAY_LABEL + word), secret);
}

function frame(body) {
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32BE(body.length, 0);
  return Buffer.concat([prefix, Buffer.from(body)]);
}

async function main() {
  await sodium.ready;
  const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const secret = new Uint8Array(Buffer.from(request.key, 'hex'));
  const role = request.role || 'mac';
  const peerRole = role === 'mac' ? 'ipad' : 'mac';
  const [pushWord, pullWord] = role === 'mac' ? [HOST_TO_TABLET, TABLET_TO_HOST] : [TABLET_TO_HOST, HOST_TO_TABLET];
  const room = crypto.createHash('sha256').update(secret).digest('hex');

  const push = sodium.crypto_secretstream_xchacha20poly1305_init_push(directionKey(secret, pushWord));
  const seal = (plaintext) =>
    frame(sodium.crypto_secretstream_xchacha20poly1305_push(
      push.state, plaintext, null, sodium.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE));
  let pull = null;

  const options = { host: request.host, port: request.port, ca: [fs.readFileSync(request.ca)] };
  if (!net.isIP(request.host)) options.servername = request.host;
  const socket = tls.connect(options);
  socket.setNoDelay(true);

  let buffer = Buffer.alloc(0);
  let stage = 'ready';  // ready -> header -> auth -> data
  const received = crypto.createHash('sha256');
  let receivedCount = 0;

  const fail = (why) => {
    process.stdout.write('error ' + why + '\n');
    socket.destroy();
    process.exitCode = 1;
  };

  socket.on('secureConnect', () => {
    socket.write(JSON.stringify({ v: 1, room, role }) + '\n');
  });

  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (stage === 'ready') {
        if (buffer.length < 6) return;
        if (buffer.subarray(0, 6).toString('latin1') !== 'READY\n') return fail('no ready line');
        buffer = buffer.subarray(6);
        socket.write(Buffer.concat([Buffer.from(push.header), seal(sodium.from_string(AUTH_TEXT + role))]));
        stage = 'header';
      } else if (stage === 'header') {
        if (buffer.length < 24) return;
        pull = sodium.crypto_secretstream_xchacha20poly1305_init_pull(
          new Uint8Array(buffer.subarray(0, 24)), directionKey(secret, pullWord));
        buffer = buffer.subarray(24);
        stage = 'auth';
      } else {
        if (buffer.length < 4) return;
        const length = buffer.readUInt32BE(0);
        if (length < OVERHEAD || length > MAX_PLAINTEXT + OVERHEAD) return fail('bad record length ' + length);
        if (buffer.length < 4 + length) return;
        const opened = sodium.crypto_secretstream_xchacha20poly1305_pull(
          pull, new Uint8Array(buffer.subarray(4, 4 + length)), null);
        buffer = buffer.subarray(4 + length);
        if (!opened || opened.tag !== sodium.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
          return fail('record does not open');
        }
        if (stage === 'auth') {
          if (Buffer.from(opened.message).toString('latin1') !== AUTH_TEXT + peerRole) return fail('wrong auth text');
          stage = 'data';
          process.stdout.write('authenticated\n');
          sendBlock(request.send || 0);
        } else {
          received.update(opened.message);
          receivedCount += opened.message.length;
          socket.write(seal(opened.message));
        }
      }
    }
  });

  function sendBlock(count) {
    const block = crypto.randomBytes(count);
    const parts = [];
    for (let at = 0; at < block.length; at += MAX_PLAINTEXT) {
      parts.push(seal(new Uint8Array(block.subarray(at, Math.min(at + MAX_PLAINTEXT, block.length)))));
    }
    socket.write(Buffer.concat(parts));
    process.stdout.write('sent ' + count + ' sha256 ' + crypto.createHash('sha256').update(block).digest('hex') + '\n');
  }

  const finish = () => {
    process.stdout.write('received ' + receivedCount + ' sha256 ' + received.digest('hex') + '\n');
  };
  socket.on('close', finish);
  socket.on('error', (error) => process.stdout.write('socket ' + error.code + '\n'));
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
