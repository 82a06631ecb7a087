'use strict';
// An independent reader and writer of the punch pool's 96-byte datagram,
// written from its byte layout on Node's own crypto. It takes one JSON
// request as its argument and writes one JSON answer line on stdout; bytes travel as
// lowercase hex, the 64-bit counter as decimal text.
//
//   {"key":hex,"session":hex,"expectRole":n,
//    "encode":[{"type","role","socket","counter","random"}],"decode":[hex]}
// answers
//   {"encoded":[hex],"decoded":[{"type","role","socket","counter","random"}|{"error":text}]}
// In "udp" mode it also acts as a peer: {"udp":{"port":n,"role":n,"socket":n}}
// prints "port N", sends one probe to 127.0.0.1:port (again every 200 ms
// until answered), answers the first valid probe it gets, and prints
// "result " with what it saw.

const crypto = require('crypto');
const dgram = require('dgram');

const MAGIC = Buffer.from('PCH1', 'ascii');

function tag(key, head) {
  return crypto.createHmac('sha256', key).update(head).digest();
}

function encode(key, session, d) {
  const out = Buffer.alloc(96);
  MAGIC.copy(out, 0);
  out.writeUInt8(1, 4);
  out.writeUInt8(d.type, 5);
  out.writeUInt8(d.role, 6);
  out.writeUInt8(d.socket, 7);
  session.copy(out, 8);
  out.writeBigUInt64LE(BigInt(d.counter), 24);
  Buffer.from(d.random, 'hex').copy(out, 32);
  // 48..63 stay zero
  tag(key, out.subarray(0, 64)).copy(out, 64);
  return out;
}

function decode(key, session, expectRole, bytes) {
  if (bytes.length !== 96) return { error: 'length' };
  if (!bytes.subarray(0, 4).equals(MAGIC) || bytes[4] !== 1) return { error: 'magic' };
  if (bytes[5] !== 1 && bytes[5] !== 2) return { error: 'type' };
  if (bytes[6] !== expectRole) return { error: 'role' };
  if (bytes[7] > 7) return { error: 'socket' };
  if (!bytes.subarray(8, 24).equals(session)) return { error: 'session' };
  if (bytes.subarray(48, 64).some((b) => b !== 0)) return { error: 'reserved' };
  if (!crypto.timingSafeEqual(tag(key, bytes.subarray(0, 64)), bytes.subarray(64, 96))) return { error: 'tag' };
  return {
    type: bytes[5],
    role: bytes[6],
    socket: bytes[7],
    counter: bytes.readBigUInt64LE(24).toString(),
    random: bytes.subarray(32, 48).toString('hex'),
  };
}

function udpPeer(key, session, req, done) {
  const { port, role, socket: index } = req.udp;
  const sock = dgram.createSocket('udp4');
  const result = { answered: null, reply: null };
  const random = crypto.randomBytes(16).toString('hex');
  const probe = encode(key, session, { type: 1, role, socket: index, counter: '77', random });
  const finish = () => {
    clearInterval(resend);
    sock.close();
    done(result);
  };
  sock.on('message', (msg) => {
    const d = decode(key, session, 1 - role, msg);
    if (d.error) return;
    if (d.type === 1 && !result.answered) {
      result.answered = d;
      sock.send(encode(key, session, { ...d, type: 2, role, socket: index }), port, '127.0.0.1');
    } else if (d.type === 2 && !result.reply) {
      result.reply = d;
      result.replyMatches = d.counter === '77' && d.random === random;
    }
    if (result.answered && result.reply) finish();
  });
  let resend;
  sock.bind(0, '127.0.0.1', () => {
    // The test needs our port before its pool can probe us.
    process.stdout.write(`port ${sock.address().port}\n`);
    sock.send(probe, port, '127.0.0.1');
    resend = setInterval(() => { if (!result.reply) sock.send(probe, port, '127.0.0.1'); }, 200);
  });
  setTimeout(finish, 6000);
}

const req = JSON.parse(process.argv[2]);
const key = Buffer.from(req.key, 'hex');
const session = Buffer.from(req.session, 'hex');
if (req.udp) {
  udpPeer(key, session, req, (r) => process.stdout.write(`result ${JSON.stringify(r)}\n`));
} else {
  const encoded = (req.encode || []).map((d) => encode(key, session, d).toString('hex'));
  const decoded = (req.decode || []).map((h) => decode(key, session, req.expectRole, Buffer.from(h, 'hex')));
  process.stdout.write(`${JSON.stringify({ encoded, decoded })}\n`);
}
