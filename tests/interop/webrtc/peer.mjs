// An independent WebRTC peer for the data-channel interoperability tests.
// It speaks JSON lines: signalling and commands arrive on stdin, events go
// out on stdout. Usage:
//   node peer.mjs --impl ndc|wrtc|werift --role offer|answer --label L --trickle 1|0
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import os from 'node:os';
import readline from 'node:readline';

const require = createRequire(import.meta.url);
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const impl = args.impl;
const offerer = args.role === 'offer';
const trickle = args.trickle !== '0';

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

async function loadPeerConnection() {
  if (impl === 'wrtc') return require('@roamhq/wrtc').RTCPeerConnection;
  if (impl === 'werift') return require('werift').RTCPeerConnection;
  const polyfill = await import('node-datachannel/polyfill');
  return polyfill.RTCPeerConnection;
}

function toBuffer(data) {
  if (typeof data === 'string') return { bytes: Buffer.from(data, 'utf8'), text: true };
  if (data instanceof ArrayBuffer) return { bytes: Buffer.from(new Uint8Array(data)), text: false };
  if (ArrayBuffer.isView(data)) return { bytes: Buffer.from(data.buffer, data.byteOffset, data.byteLength), text: false };
  if (data && data.data !== undefined) return toBuffer(data.data);
  return { bytes: Buffer.alloc(0), text: false };
}

function framed(hash, bytes) {
  const size = Buffer.alloc(4);
  size.writeUInt32LE(bytes.length);
  hash.update(size);
  hash.update(bytes);
}

// Deterministic bytes for the bulk transfer, so both sides can agree on them.
function pseudoRandom(seed, length) {
  const out = Buffer.alloc(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// Node lists an interface only once it runs; a veth made a moment ago may
// not yet. Wait for an address so that gathering at start-up finds it.
for (let i = 0; i < 500; i++) {
  const addresses = Object.values(os.networkInterfaces()).flat();
  if (addresses.some((a) => a && a.family === 'IPv4' && !a.internal)) break;
  await new Promise((r) => setTimeout(r, 10));
}

const RTCPeerConnection = await loadPeerConnection();
const pc = new RTCPeerConnection({ iceServers: [] });
let channel = null;
let mode = 'echo';
let sink = null;
const pendingCandidates = [];
let remoteSet = false;

// libdatachannel (node-datachannel) as the offerer can refuse a good answer:
// when the other side's checks and DTLS handshake come before the answer, its
// ICE connects and the handshake ends inside setRemoteDescription, before the
// answer's fingerprint is recorded; the fingerprint check fails and the
// connection closes ("Got a remote candidate without ICE transport" for the
// candidates after it). Signalling in front of it holds the offerer's
// candidates back until the answer is applied, and so does this peer: the
// other side has nothing to check before then. Its own candidates in the
// offer go out as candidates of their own, after the answer.
const holdCandidates = impl === 'ndc' && offerer;
let answerApplied = false;
const heldCandidates = [];
const held = new Set();  // a trickled candidate may be in the description too

function emitCandidate(candidate, mid) {
  if (holdCandidates && !answerApplied) {
    if (!held.has(candidate)) heldCandidates.push({ candidate, mid });
    held.add(candidate);
    return;
  }
  emit({ event: 'candidate', candidate, mid });
}

pc.onicecandidate = (e) => {
  const c = e && e.candidate;
  if (!c || !c.candidate) return;
  if (trickle) emitCandidate(c.candidate, c.sdpMid ?? '0');
};

function sendDescription() {
  const d = pc.localDescription;
  let sdp = d.sdp;
  if (holdCandidates && !answerApplied) {
    const lines = sdp.split('\r\n');
    const mid = (lines.find((l) => l.startsWith('a=mid:')) || 'a=mid:0').slice(6);
    for (const l of lines.filter((l) => l.startsWith('a=candidate:'))) emitCandidate(l.slice(2), mid);
    sdp = lines.filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\r\n');
  }
  emit({ event: 'description', type: d.type, sdp });
}

let gatheredSent = false;
function onGatheringComplete() {
  if (gatheredSent) return;
  gatheredSent = true;
  if (!trickle) sendDescription();
  emit({ event: 'gathered' });
}
pc.onicegatheringstatechange = () => {
  if (pc.iceGatheringState === 'complete') onGatheringComplete();
};
if (pc.iceGatheringStateChange && pc.iceGatheringStateChange.subscribe) {
  pc.iceGatheringStateChange.subscribe((s) => s === 'complete' && onGatheringComplete());
}

function setupChannel(dc) {
  channel = dc;
  try { dc.binaryType = 'arraybuffer'; } catch {}
  // Some stacks report an unset limit as 65535 rather than null.
  const unset = (v) => v == null || v === 65535;
  const opened = () => emit({
    event: 'open', label: dc.label, ordered: dc.ordered !== false,
    reliable: unset(dc.maxRetransmits) && unset(dc.maxPacketLifeTime),
    maxRetransmits: dc.maxRetransmits ?? null, maxPacketLifeTime: dc.maxPacketLifeTime ?? null,
  });
  dc.onopen = opened;
  if (dc.readyState === 'open') opened();
  dc.onclose = () => emit({ event: 'closed' });
  dc.onmessage = (e) => {
    const { bytes } = toBuffer(e.data !== undefined ? e.data : e);
    if (mode === 'echo') {
      dc.send(bytes);
    } else if (sink) {
      if (sink.received === 0) sink.first = performance.now();
      framed(sink.hash, bytes);
      sink.received += bytes.length;
      if (sink.received >= sink.expected) {
        const seconds = (performance.now() - sink.first) / 1000;
        emit({ event: 'sinkDone', bytes: sink.received, sha256: sink.hash.digest('hex'), seconds });
        sink = null;
      }
    }
  };
}

pc.ondatachannel = (e) => setupChannel(e.channel || e);

async function bulk(bytes, seed, chunk = 16384) {
  const hash = createHash('sha256');
  let sent = 0;
  let n = 0;
  while (sent < bytes) {
    if (channel.bufferedAmount > 1 << 20) {
      await new Promise((r) => setTimeout(r, 2));
      continue;
    }
    const size = Math.min(chunk, bytes - sent);
    const data = pseudoRandom(seed + n++, size);
    framed(hash, data);
    channel.send(data);
    sent += size;
  }
  emit({ event: 'bulkSent', bytes: sent, sha256: hash.digest('hex') });
}

async function handle(msg) {
  if (msg.type === 'offer' || msg.type === 'answer') {
    await pc.setRemoteDescription({ type: msg.type, sdp: msg.sdp });
    remoteSet = true;
    for (const c of pendingCandidates.splice(0)) await pc.addIceCandidate(c);
    if (msg.type === 'answer') {
      answerApplied = true;
      for (const c of heldCandidates.splice(0)) emit({ event: 'candidate', ...c });
    }
    if (msg.type === 'offer') {
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (trickle) sendDescription();
      else if (pc.iceGatheringState === 'complete') onGatheringComplete();
    }
  } else if (msg.type === 'candidate') {
    const c = { candidate: msg.candidate, sdpMid: msg.mid, sdpMLineIndex: 0 };
    if (remoteSet) await pc.addIceCandidate(c);
    else pendingCandidates.push(c);
  } else if (msg.cmd === 'sink') {
    mode = 'sink';
    sink = { expected: msg.bytes, received: 0, hash: createHash('sha256'), first: 0 };
    // The sender waits for this: bytes that came before it would be echoed,
    // not counted, and the sink would wait for them for ever.
    emit({ event: 'sinking' });
  } else if (msg.cmd === 'echo') {
    mode = 'echo';
  } else if (msg.cmd === 'bulk') {
    await bulk(msg.bytes, msg.seed, msg.chunk);
  } else if (msg.cmd === 'close') {
    channel.close();
  } else if (msg.cmd === 'exit') {
    try { pc.close(); } catch {}
    process.exit(0);
  }
}

let chain = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  chain = chain.then(() => handle(msg)).catch((err) => emit({ event: 'error', message: String(err && err.stack || err) }));
});
process.stdin.on('end', () => process.exit(0));

if (offerer) {
  setupChannel(pc.createDataChannel(args.label));
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  if (trickle) sendDescription();
  else if (pc.iceGatheringState === 'complete') onGatheringComplete();
}
emit({ event: 'ready' });
