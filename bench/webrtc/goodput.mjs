// Side-by-side data-channel benchmark: our stack (build/bin/rtcpeer) against
// @roamhq/wrtc, each pair run between two network namespaces this script
// makes and removes (veth, 10.88.0.1 and 10.88.0.2). For each it measures
// the connect time (offer made to both channels open) and the goodput of
// 64 KiB messages in one direction, and prints the ratios ours / wrtc.
// Needs root, iproute2 and Node; the npm peers come from the build tree's
// webrtc-interop folder (made by the interop tests, or here by peers.mjs).
//
//   node bench/webrtc/goodput.mjs [--build build] [--megabytes 64] [--runs 3] [--trace 1]
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

import { ensurePeers, source } from './peers.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const build = path.resolve(args.build ?? path.join(source, 'build'));
const megabytes = Number(args.megabytes ?? 64);
const runs = Number(args.runs ?? 3);
const bytes = megabytes * 1024 * 1024;
const chunk = 65536;

const names = [`slbencha${process.pid}`, `slbenchb${process.pid}`];
function ip(...a) {
  execFileSync('ip', a, { stdio: ['ignore', 'ignore', 'inherit'] });
}
function setUp() {
  for (const n of names) ip('netns', 'add', n);
  ip('-n', names[0], 'link', 'add', 'bench0', 'type', 'veth', 'peer', 'name', 'bench0', 'netns', names[1]);
  names.forEach((n, i) => {
    ip('-n', n, 'addr', 'add', `10.88.0.${i + 1}/24`, 'dev', 'bench0');
    ip('-n', n, 'link', 'set', 'bench0', 'up');
    ip('-n', n, 'link', 'set', 'lo', 'up');
  });
}
function tearDown() {
  for (const n of names) {
    try { ip('netns', 'del', n); } catch {}
  }
}

function startPeer(ns, command) {
  const child = spawn('ip', ['netns', 'exec', ns, ...command], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiters = [];
  const events = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let e;
    try { e = JSON.parse(line); } catch { return; }
    e.at = performance.now();
    if (args.trace) console.error(`${ns} ${e.at.toFixed(1)} ${e.event} ${e.state ?? ''} ${(e.candidate ?? '').slice(0, 60)}`);
    events.push(e);
    for (const w of waiters.splice(0)) w();
  });
  return {
    child,
    events,
    send: (m) => child.stdin.write(JSON.stringify(m) + '\n'),
    async next(name, timeoutMs = 60000) {
      const deadline = performance.now() + timeoutMs;
      for (;;) {
        const i = events.findIndex((e) => e.event === name);
        if (i >= 0) return events.splice(i, 1)[0];
        if (performance.now() > deadline) throw new Error(`timed out waiting for ${name}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 100); });
      }
    },
  };
}

async function measure(kind, peerScript) {
  const label = 'luminaframe-p2p-v1';
  const command = (role) => kind === 'ours'
    ? [path.join(build, 'bin', 'rtcpeer'), '--role', role, '--label', label, '--max-message', '65536']
    : ['node', peerScript, '--impl', 'wrtc', '--role', role, '--label', label, '--trickle', '1'];
  const a = startPeer(names[0], command('offer'));
  const b = startPeer(names[1], command('answer'));
  // Relay signalling both ways as it arrives.
  let offerAt = 0;
  const relay = (from, to) => setInterval(() => {
    for (let i = 0; i < from.events.length;) {
      const e = from.events[i];
      if (e.event === 'description') {
        if (e.type === 'offer') offerAt = e.at;
        to.send({ type: e.type, sdp: e.sdp });
        from.events.splice(i, 1);
      } else if (e.event === 'candidate') {
        to.send({ type: 'candidate', candidate: e.candidate, mid: e.mid });
        from.events.splice(i, 1);
      } else i++;
    }
  }, 1);
  const timers = [relay(a, b), relay(b, a)];
  try {
    const [openA, openB] = await Promise.all([a.next('open', 20000), b.next('open', 20000)]);
    const connectMs = Math.max(openA.at, openB.at) - offerAt;
    b.send({ cmd: 'sink', bytes });
    await b.next('sinking', 20000);
    a.send({ cmd: 'bulk', bytes, seed: 3, chunk });
    const [sunk, sent] = await Promise.all([b.next('sinkDone', 300000), a.next('bulkSent', 300000)]);
    if (sunk.sha256 !== sent.sha256) throw new Error(`${kind}: received bytes differ from the sent ones`);
    return { connectMs, mbps: (sunk.bytes * 8) / sunk.seconds / 1e6 };
  } finally {
    timers.forEach(clearInterval);
    for (const p of [a, b]) { p.child.stdin.end(); p.child.kill('SIGKILL'); }
  }
}

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

const peerScript = ensurePeers(build);
setUp();
try {
  const results = { ours: [], wrtc: [] };
  for (let r = 0; r < runs; r++) {
    for (const kind of ['ours', 'wrtc']) results[kind].push(await measure(kind, peerScript));
  }
  const summary = {};
  for (const kind of ['ours', 'wrtc']) {
    summary[kind] = {
      connectMs: median(results[kind].map((x) => x.connectMs)),
      mbps: median(results[kind].map((x) => x.mbps)),
    };
    console.log(`${kind.padEnd(5)} connect ${summary[kind].connectMs.toFixed(1).padStart(8)} ms   goodput ${summary[kind].mbps.toFixed(1).padStart(8)} Mbit/s   (median of ${runs}, ${megabytes} MiB of 64 KiB messages)`);
  }
  const goodput = summary.ours.mbps / summary.wrtc.mbps;
  const connect = summary.ours.connectMs / summary.wrtc.connectMs;
  console.log(`goodput ratio ours/wrtc  ${goodput.toFixed(2)}  (goal >= 0.8) ${goodput >= 0.8 ? 'met' : 'NOT met'}`);
  console.log(`connect ratio ours/wrtc  ${connect.toFixed(2)}  (goal <= 1.5) ${connect <= 1.5 ? 'met' : 'NOT met'}`);
} finally {
  tearDown();
}
