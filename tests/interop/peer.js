'use strict';
// The far end of the receiver's encrypted channels and upgrade records,
// written separately from the receiver's C++ code on libsodium's JavaScript
// build. It reads one JSON request on stdin and writes one JSON answer on
// stdout; all byte strings travel as lowercase hex.
//
// Requests:
//   {"op":"codes","make":[{"host","port"}],"parse":[code]}
//   {"op":"stream","kind":"relay"|"login","end":"mac"|"ipad"|"windows","key":hex,
//    "peerHeader":hex|null,"open":[hex],"seal":[{"data":hex,"final":bool}]}
//   {"op":"upgrade","encode":[{"kind","sequence":decimal text,"payload":hex}],"decode":hex}
//   {"op":"remotePair",...}  the host's end of remote pairing (remote-pairing-host.js)

const crypto = require('crypto');
const sodium = require('libsodium-wrappers');

// Key derivation texts shared with the receiver; a single differing byte
// makes every record fail to open.
const RELAY_LABEL = 'slate-relay.v1/';
const RELAY_HOST_TO_TABLET = 'host>tablet';
const RELAY_TABLET_TO_HOST = 'tablet>host';
const LOGIN_LABEL = 'slate-secure-login.v1/';
const LOGIN_TABLET_TO_WINDOWS = 'tablet->windows';
const LOGIN_WINDOWS_TO_TABLET = 'windows->tablet';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const sha256Hex = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function makeCode({ host, port }) {
  const key = sodium.randombytes_buf(32);
  const json = JSON.stringify({ v: 1, host, port, key: Buffer.from(key).toString('base64') });
  return { code: 'LF1.' + Buffer.from(json, 'utf8').toString('base64url'), key: hex(key), room: sha256Hex(key) };
}

function parseCode(code) {
  if (!code.startsWith('LF1.')) return { error: 'prefix' };
  const body = code.slice(4);
  if (!/^[A-Za-z0-9_-]*$/.test(body)) return { error: 'alphabet' };
  const record = JSON.parse(Buffer.from(body, 'base64url').toString('utf8'));
  const key = Buffer.from(record.key, 'base64');
  if (record.v !== 1 || key.length !== 32 || key.toString('base64') !== record.key) return { error: 'record' };
  return { host: record.host, port: record.port, key: key.toString('hex'), room: sha256Hex(key) };
}

function directionKey(secret, label, word) {
  return sodium.crypto_generichash(32, sodium.from_string(label + word), secret);
}

function streamWords(kind, end) {
  if (kind === 'login') {
    if (end !== 'windows') throw new Error('the sign-in channel is driven from its Windows end');
    return [LOGIN_LABEL, LOGIN_WINDOWS_TO_TABLET, LOGIN_TABLET_TO_WINDOWS];
  }
  if (end === 'mac') return [RELAY_LABEL, RELAY_HOST_TO_TABLET, RELAY_TABLET_TO_HOST];
  if (end === 'ipad') return [RELAY_LABEL, RELAY_TABLET_TO_HOST, RELAY_HOST_TO_TABLET];
  throw new Error('unknown relay end ' + end);
}

function runStream(request) {
  const secret = unhex(request.key);
  const [label, pushWord, pullWord] = streamWords(request.kind, request.end);
  const push = sodium.crypto_secretstream_xchacha20poly1305_init_push(directionKey(secret, label, pushWord));
  const answer = { header: hex(push.header), opened: [], sealed: [] };

  if (request.peerHeader) {
    const pull = sodium.crypto_secretstream_xchacha20poly1305_init_pull(
      unhex(request.peerHeader), directionKey(secret, label, pullWord));
    for (const record of request.open || []) {
      const result = sodium.crypto_secretstream_xchacha20poly1305_pull(pull, unhex(record), null);
      const ok = result && result.tag === sodium.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
      answer.opened.push(ok ? hex(result.message) : null);
    }
  }
  for (const item of request.seal || []) {
    const tag = item.final
      ? sodium.crypto_secretstream_xchacha20poly1305_TAG_FINAL
      : sodium.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
    answer.sealed.push(hex(sodium.crypto_secretstream_xchacha20poly1305_push(push.state, unhex(item.data), null, tag)));
  }
  return answer;
}

// "LFU1" records: magic, kind (1 byte), sequence (8 bytes), payload length
// (4 bytes), payload; big-endian throughout.
function encodeRecords(records) {
  const parts = records.map(({ kind, sequence, payload }) => {
    const body = Buffer.from(payload, 'hex');
    const header = Buffer.alloc(17);
    header.write('LFU1', 0, 'ascii');
    header.writeUInt8(kind, 4);
    header.writeBigUInt64BE(BigInt(sequence), 5);
    header.writeUInt32BE(body.length, 13);
    return Buffer.concat([header, body]);
  });
  return Buffer.concat(parts).toString('hex');
}

function decodeRecords(text) {
  const bytes = Buffer.from(text, 'hex');
  const records = [];
  let at = 0;
  while (at < bytes.length) {
    if (bytes.length - at < 17 || bytes.toString('ascii', at, at + 4) !== 'LFU1') return { error: 'header' };
    const kind = bytes.readUInt8(at + 4);
    const sequence = bytes.readBigUInt64BE(at + 5).toString();
    const length = bytes.readUInt32BE(at + 13);
    if (bytes.length - at - 17 < length) return { error: 'truncated' };
    records.push({ kind, sequence, payload: bytes.toString('hex', at + 17, at + 17 + length) });
    at += 17 + length;
  }
  return { records };
}

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  await sodium.ready;

  let answer;
  switch (request.op) {
    case 'codes':
      answer = { made: (request.make || []).map(makeCode), parsed: (request.parse || []).map(parseCode) };
      break;
    case 'stream':
      answer = runStream(request);
      break;
    case 'upgrade':
      answer = { encoded: encodeRecords(request.encode || []), decoded: decodeRecords(request.decode || '') };
      break;
    case 'remotePair':
      answer = require('./remote-pairing-host.js').remotePair(request);
      break;
    default:
      throw new Error('unknown op ' + request.op);
  }
  process.stdout.write(JSON.stringify(answer));
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
