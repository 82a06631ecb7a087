// Installs the independent WebRTC peers (tests/interop/webrtc: peer.mjs and
// the npm packages of its lockfile) into a build tree's webrtc-interop
// folder, where the interop tests, goodput.mjs and bench_direct_goodput run
// them. peer.mjs is copied every time; npm ci runs only when the packages
// are not there yet.
//
//   node bench/webrtc/peers.mjs [--build build]
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const source = path.resolve(here, '..', '..');

// Returns the path of the installed peer.mjs.
export function ensurePeers(build) {
  const dir = path.join(build, 'webrtc-interop');
  const from = path.join(source, 'tests', 'interop', 'webrtc');
  mkdirSync(dir, { recursive: true });
  copyFileSync(path.join(from, 'peer.mjs'), path.join(dir, 'peer.mjs'));
  if (!existsSync(path.join(dir, 'node_modules', '.package-lock.json'))) {
    copyFileSync(path.join(from, 'package.json'), path.join(dir, 'package.json'));
    copyFileSync(path.join(from, 'package-lock.json'), path.join(dir, 'package-lock.json'));
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: dir, stdio: 'inherit' });
  }
  return path.join(dir, 'peer.mjs');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--build');
  ensurePeers(path.resolve(at > 0 ? process.argv[at + 1] : path.join(source, 'build')));
}
