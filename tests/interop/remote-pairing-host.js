'use strict';
// The computer's end of remote pairing, written separately from the
// receiver's C++ code: it reads the receiver's "remotePairRequest", checks
// its LAN binding proof, computes the comparison code, and answers with a
// "remotePairGrant" that seals the host's invitation code and signs the
// request transcript with the Ed25519 key seeded by the invitation key. It
// also states the host's identity in a bound "featureAccess".
//
// Request: {"op":"remotePair","request":{..},"code":"LF1...","hostName","hostOS",
//           "binding":{"key":hex,"host","receiver","hostNonce","clientNonce"}|null,
//           "tamper":null|"<grant field>"}

const crypto = require('crypto');
const sodium = require('libsodium-wrappers');

// Labels agreed with the receiver.
const TRANSCRIPT_LABEL = 'slate-rpair-transcript.v1';
const GRANT_LABEL = 'slate-remote-pair-grant-sign.v1';
const BINDING_LABEL = 'slate-lan-remote-binding-root.v1';
const REQUEST_PROOF_LABEL = 'slate-lan-bound-request-mac.v1';
const GRANT_PROOF_LABEL = 'slate-lan-bound-grant-mac.v1';
const IDENTITY_PROOF_LABEL = 'slate-lan-bound-identity-mac.v1';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const fromB64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
const utf8 = (text) => new Uint8Array(Buffer.from(text, 'utf8'));

function fields(list) {
  const parts = [];
  for (const field of list) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(field.length);
    parts.push(length, Buffer.from(field));
  }
  return new Uint8Array(Buffer.concat(parts));
}

const hmac = (key, message) => new Uint8Array(crypto.createHmac('sha256', Buffer.from(key)).update(message).digest());

function flipText(text) {
  const c = text[5] === 'A' ? 'B' : 'A';
  return text.slice(0, 5) + c + text.slice(6);
}

function flipBase64(text) {
  const bytes = fromB64(text);
  bytes[bytes.length >> 1] ^= 0x01;
  return b64(bytes);
}

function remotePair(request) {
  const r = request.request;
  const invitation = JSON.parse(Buffer.from(request.code.slice(4), 'base64url').toString('utf8'));
  const seed = fromB64(invitation.key);
  const identity = sodium.crypto_sign_seed_keypair(seed);
  const room = crypto.createHash('sha256').update(seed).digest('hex');

  const transcript = fields([utf8(TRANSCRIPT_LABEL), utf8(r.room), identity.publicKey, utf8(r.requestID),
                             fromB64(r.nonce), fromB64(r.recipientKey)]);
  const digest = crypto.createHash('sha256').update(transcript).digest();
  const groups = [];
  for (let i = 0; i < 12; i += 2) groups.push(digest.subarray(i, i + 2).toString('hex').toUpperCase());

  let context = null;
  if (request.binding) {
    const b = request.binding;
    context = hmac(Buffer.from(b.key, 'hex'),
                   fields([utf8(BINDING_LABEL), utf8(b.host), utf8(b.receiver), fromB64(b.hostNonce),
                           fromB64(b.clientNonce)]));
  }
  const answer = { sas: groups.join('-'), transcriptLength: transcript.length, room };
  if (context && r.lanProof !== undefined) {
    answer.requestProofOk = b64(hmac(context, fields([utf8(REQUEST_PROOF_LABEL), transcript]))) === r.lanProof;
  }

  const sealed = sodium.crypto_box_seal(utf8(request.code), fromB64(r.recipientKey));
  const signature = sodium.crypto_sign_detached(fields([utf8(GRANT_LABEL), transcript, sealed]), identity.privateKey);
  const grant = {
    type: 'remotePairGrant', v: 1, requestID: r.requestID, room: r.room, nonce: r.nonce,
    recipientKey: r.recipientKey, hostPublicKey: b64(identity.publicKey), ciphertext: b64(sealed),
    signature: b64(signature),
  };
  if (context) {
    grant.lanBindingV = 1;
    grant.lanProof = b64(hmac(context, fields([utf8(GRANT_PROOF_LABEL), transcript, sealed, signature])));
  }
  const t = request.tamper;
  if (t) {
    if (['ciphertext', 'signature', 'hostPublicKey', 'lanProof'].includes(t)) grant[t] = flipBase64(grant[t]);
    else if (t === 'v') grant.v = 2;
    else grant[t] = flipText(grant[t]);
  }
  answer.grant = grant;

  if (context) {
    const name = request.hostName;
    const os = request.hostOS;
    answer.featureAccess = {
      type: 'featureAccess', remotePreview: true, remotePairingVersion: 1, remotePairingLANBindingV: 1,
      hostID: room, hostPublicKey: b64(identity.publicKey), hostName: name, hostOS: os,
      remotePairingLANIdentityProof: b64(hmac(context, fields([utf8(IDENTITY_PROOF_LABEL), utf8(room),
                                                               identity.publicKey, utf8(name), utf8(os)]))),
    };
  }
  return answer;
}

module.exports = { remotePair };
