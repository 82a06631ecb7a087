'use strict';
// An independent host for pairing by LAN address, written on libsodium's
// JavaScript build from the message formats alone: it listens on
// ADDRESS:PORT, reads one "ipPairRequest" frame (4-byte big-endian length +
// JSON), and answers with an "ipPairGrant": a LAN pairing code for a host of
// its own, sealed to the request's key, signed with a fresh Ed25519 key over
// the length-prefixed transcript that begins with LABEL.
//
// usage: node lanip-host.js ADDRESS PORT LABEL

const net = require('net');
const crypto = require('crypto');
const sodium = require('libsodium-wrappers');

const [address, port, label] = process.argv.slice(2);

function field(bytes) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(bytes.length);
  return Buffer.concat([length, Buffer.from(bytes)]);
}

function lanCode(host) {
  const body = {
    v: 1,
    host,
    token: crypto.randomUUID(),
    name: 'Node Mac',
    os: 'macos',
    key: Buffer.from(sodium.randombytes_buf(32)).toString('base64'),
    expires: Date.now() + 120000,
  };
  return 'QLLAN1.' + Buffer.from(JSON.stringify(body), 'utf8').toString('base64url');
}

function grantFor(request, signing, host) {
  const nonce = Buffer.from(request.nonce, 'base64');
  const recipient = Buffer.from(request.recipientKey, 'base64');
  const plaintext = JSON.stringify({
    v: 1,
    requestID: request.requestID,
    receiver: request.receiver,
    nonce: request.nonce,
    recipientKey: request.recipientKey,
    host,
    code: lanCode(host),
  });
  const cipher = sodium.crypto_box_seal(sodium.from_string(plaintext), recipient);
  const transcript = Buffer.concat([
    field(Buffer.from(label, 'ascii')),
    field(Buffer.from(request.requestID, 'utf8')),
    field(Buffer.from(request.receiver, 'utf8')),
    field(nonce),
    field(recipient),
    field(Buffer.from(host, 'utf8')),
    field(signing.publicKey),
    field(cipher),
  ]);
  const signature = sodium.crypto_sign_detached(transcript, signing.privateKey);
  return {
    type: 'ipPairGrant',
    v: 1,
    requestID: request.requestID,
    receiver: request.receiver,
    nonce: request.nonce,
    recipientKey: request.recipientKey,
    host,
    hostPublicKey: Buffer.from(signing.publicKey).toString('base64'),
    signature: Buffer.from(signature).toString('base64'),
    ciphertext: Buffer.from(cipher).toString('base64'),
  };
}

sodium.ready.then(() => {
  const signing = sodium.crypto_sign_keypair();
  const host = crypto.randomUUID();
  const server = net.createServer((socket) => {
    let buffered = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      if (buffered.length < 4) return;
      const length = buffered.readUInt32BE(0);
      if (buffered.length < 4 + length) return;
      const request = JSON.parse(buffered.subarray(4, 4 + length).toString('utf8'));
      const grant = Buffer.from(JSON.stringify(grantFor(request, signing, host)), 'utf8');
      const header = Buffer.alloc(4);
      header.writeUInt32BE(grant.length);
      socket.end(Buffer.concat([header, grant]));
      console.log('lanip: granted host=' + host);
      server.close();
    });
  });
  server.listen(Number(port), address, () => console.log('lanip: listening'));
});
