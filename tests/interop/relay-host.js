'use strict';
// The host's end of a relay room, written separately from the receiver's
// C++ code on Node's `tls` and libsodium's JavaScript build: hello line,
// ready line, stream header and authentication record, then it sends a block
// of random bytes and echoes every application record it receives.
//
// Usage: node relay-host.js REQUEST.json, where the request is
//   {"host","port","ca": PEM file,"key": hex room key,"role":"mac","send": byte count,
//    "signalPort": optional}
// It prints one line per step ("authenticated", "sent N sha256 HEX") and,
// when the connection ends, "received N sha256 HEX" for what it got.
//
// With "signalPort" it plays a whole remote session's host end: a second
// connection in the signalling room (its key derived from the room key)
// carries length-prefixed JSON messages; it says hello, answers the
// tablet's hello with a helloAck, selects the relay once both are confirmed
// and its media connection is up, and waits for the tablet's "ack" before
// any application bytes go out on the media connection.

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
const SIGNAL_LABEL = 'slate-p2p-signalling-room.v1';
const MAX_PLAINTEXT = 65536;
const OVERHEAD = 17;
const MAX_SIGNAL_JSON = 65536;

function directionKey(secret, word) {
  return sodium.crypto_generichash(32, sodium.from_string(RELAY_LABEL + word), secret);
}

function frame(body) {
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32BE(body.length, 0);
  return Buffer.concat([prefix, Buffer.from(body)]);
}

const say = (line) => process.stdout.write(line + '\n');

// One relay connection: calls onReady(seal) once the peer authenticated,
// where seal(bytes) writes one record, and onRecord(bytes) per record.
function openRelay(request, port, secret, role, name, onReady, onRecord, fail) {
  const peerRole = role === 'mac' ? 'ipad' : 'mac';
  const [pushWord, pullWord] = role === 'mac' ? [HOST_TO_TABLET, TABLET_TO_HOST] : [TABLET_TO_HOST, HOST_TO_TABLET];
  const room = crypto.createHash('sha256').update(secret).digest('hex');
  const push = sodium.crypto_secretstream_xchacha20poly1305_init_push(directionKey(secret, pushWord));
  const seal = (plaintext) =>
    frame(sodium.crypto_secretstream_xchacha20poly1305_push(
      push.state, plaintext, null, sodium.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE));
  let pull = null;

  const options = { host: request.host, port, ca: [fs.readFileSync(request.ca)] };
  if (!net.isIP(request.host)) options.servername = request.host;
  const socket = tls.connect(options);
  socket.setNoDelay(true);
  let buffer = Buffer.alloc(0);
  let stage = 'ready';  // ready -> header -> auth -> data

  socket.on('secureConnect', () => {
    socket.write(JSON.stringify({ v: 1, room, role }) + '\n');
  });
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (stage === 'ready') {
        if (buffer.length < 6) return;
        if (buffer.subarray(0, 6).toString('latin1') !== 'READY\n') return fail(name + ': no ready line');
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
        if (length < OVERHEAD || length > MAX_PLAINTEXT + OVERHEAD) return fail(name + ': bad record length ' + length);
        if (buffer.length < 4 + length) return;
        const opened = sodium.crypto_secretstream_xchacha20poly1305_pull(
          pull, new Uint8Array(buffer.subarray(4, 4 + length)), null);
        buffer = buffer.subarray(4 + length);
        if (!opened || opened.tag !== sodium.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
          return fail(name + ': record does not open');
        }
        if (stage === 'auth') {
          if (Buffer.from(opened.message).toString('latin1') !== AUTH_TEXT + peerRole) {
            return fail(name + ': wrong auth text');
          }
          stage = 'data';
          onReady((bytes) => socket.write(seal(bytes)));
        } else {
          onRecord(opened.message);
        }
      }
    }
  });
  socket.on('error', (error) => say(name + ' socket ' + error.code));
  return socket;
}

async function main() {
  await sodium.ready;
  const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const secret = new Uint8Array(Buffer.from(request.key, 'hex'));
  const role = request.role || 'mac';
  const received = crypto.createHash('sha256');
  let receivedCount = 0;
  let media = null;
  let sendMedia = null;

  const fail = (why) => {
    say('error ' + why);
    process.exitCode = 1;
    if (media) media.destroy();
  };

  function sendBlock(count) {
    const block = crypto.randomBytes(count);
    for (let at = 0; at < block.length; at += MAX_PLAINTEXT) {
      sendMedia(new Uint8Array(block.subarray(at, Math.min(at + MAX_PLAINTEXT, block.length))));
    }
    say('sent ' + count + ' sha256 ' + crypto.createHash('sha256').update(block).digest('hex'));
  }

  // The session's own steps; without signalling the block goes out at once.
  const session = request.signalPort ? signalling(request, secret, role, fail, () => sendBlock(request.send || 0)) : null;

  media = openRelay(request, request.port, secret, role, 'media', (seal) => {
    sendMedia = seal;
    say('authenticated');
    if (session) session.mediaReady(); else sendBlock(request.send || 0);
  }, (bytes) => {
    received.update(bytes);
    receivedCount += bytes.length;
    sendMedia(bytes);
  }, fail);
  media.on('close', () => {
    say('received ' + receivedCount + ' sha256 ' + received.digest('hex'));
    if (session) session.end();
  });
}

// The host's side of signalling. Calls committed() once the tablet's ack of
// the relay arrived.
function signalling(request, secret, role, fail, committed) {
  const peerRole = role === 'mac' ? 'ipad' : 'mac';
  const signalKey = sodium.crypto_generichash(32, sodium.from_string(SIGNAL_LABEL), secret);
  const localNonce = Buffer.from(sodium.randombytes_buf(32)).toString('base64');
  let remoteNonce = null;
  let send = null;
  let input = Buffer.alloc(0);
  let confirmed = false;
  let mediaReady = false;
  let selected = false;

  const message = (fields) => {
    const out = Object.assign({}, fields, { v: '1', role, sender: localNonce });
    if (remoteNonce) out.receiver = remoteNonce;
    return out;
  };
  const post = (fields) => {
    const json = Buffer.from(JSON.stringify(message(fields)), 'utf8');
    send(new Uint8Array(frame(json)));
  };
  const maybeSelect = () => {
    if (!confirmed || !mediaReady || selected) return;
    selected = true;
    post({ kind: 'select', path: 'relay' });
    say('selected relay');
  };
  const take = (m) => {
    for (const [k, v] of Object.entries(m)) {
      if (typeof v !== 'string') return fail('value of ' + k + ' is not a string');
    }
    if (m.v !== '1' || m.role !== peerRole) return fail('bad envelope ' + JSON.stringify({ v: m.v, role: m.role }));
    if (m.kind === 'hello') {
      if (remoteNonce) return fail('second hello');
      if (Buffer.from(m.nonce || '', 'base64').length !== 32 || m.sender !== m.nonce) return fail('bad hello');
      if (m.receiver !== undefined && m.receiver !== localNonce) return fail('hello to another receiver');
      remoteNonce = m.nonce;
      say('hello from ' + peerRole);
      post({ kind: 'helloAck' });
      return;
    }
    if (m.sender !== remoteNonce || m.receiver !== localNonce) return fail('message from a stranger: ' + m.kind);
    if (m.kind === 'helloAck') {
      confirmed = true;
      say('helloAck from ' + peerRole);
      maybeSelect();
    } else if (m.kind === 'ack') {
      if (!selected || m.path !== 'relay') return fail('unexpected ack');
      say('ack relay');
      committed();
    } else if (m.kind === 'unavailable' || m.kind === 'ready') {
      say(m.kind + ' from ' + peerRole);
    } else {
      return fail('unexpected kind ' + m.kind);
    }
  };

  const socket = openRelay(request, request.signalPort, signalKey, role, 'signal', (seal) => {
    send = seal;
    say('signal authenticated');
    post({ kind: 'hello', nonce: localNonce });
  }, (bytes) => {
    input = Buffer.concat([input, Buffer.from(bytes)]);
    while (input.length >= 4) {
      const length = input.readUInt32BE(0);
      if (length === 0 || length > MAX_SIGNAL_JSON) return fail('bad signal frame length ' + length);
      if (input.length < 4 + length) return;
      const json = input.subarray(4, 4 + length).toString('utf8');
      input = input.subarray(4 + length);
      let parsed;
      try {
        parsed = JSON.parse(json);
      } catch (error) {
        return fail('signal JSON');
      }
      take(parsed);
    }
  }, fail);
  socket.on('close', () => say('signal closed'));

  return {
    mediaReady: () => {
      mediaReady = true;
      maybeSelect();
    },
    end: () => socket.destroy(),
  };
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
