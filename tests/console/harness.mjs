// What the console's browser tests share: the real vexa binary on its own ports and data
// directory, a headless Chromium driven by playwright-core, and polling helpers.

import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

export const binary = process.env.VEXA_BINARY;
export const sourceDir = process.env.VEXA_SOURCE_DIR;
export const artifactDir = process.env.VEXA_CONSOLE_ARTIFACTS || path.join(os.tmpdir(), 'vexa-console-artifacts');
if (!binary || !sourceDir) throw new Error('VEXA_BINARY and VEXA_SOURCE_DIR must name the binary and the source tree');

const require = createRequire(path.join(sourceDir, 'web', 'package.json'));
const { chromium } = require('playwright-core');

export const PASSWORD = 'secret-pass';
// The sanitizer build is slow and the machine is shared: bounded, but generous.
export const SLOW = 90_000;

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `fn` until it returns a truthy value, or fails after `timeout` with `what`.
export async function waitFor(what, fn, timeout = SLOW, every = 250) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

// Holds `count` loopback TCP ports for the test's lifetime: a helper process binds each to
// 127.0.0.1 with address reuse and never listens, so the system gives them to nobody else, and
// the service (which also allows reuse) can still listen on them, again after a restart.
const HOLD_PORTS = `
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held), flush=True)
sys.stdin.read()
`;

async function holdPorts(t, count) {
  const holder = spawn('python3', ['-c', HOLD_PORTS, String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => holder.kill());
  let out = '';
  const line = await new Promise((resolve, reject) => {
    holder.on('error', reject);
    holder.on('exit', (code) => reject(new Error(`the port holder exited (${code}) before naming its ports`)));
    holder.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
  });
  const ports = line.split(' ').map(Number);
  if (ports.length !== count || ports.some((p) => !(p > 0 && p < 65536))) throw new Error(`the port holder answered "${line}"`);
  return ports;
}

function passwordToken(password) {
  const salt = randomBytes(4).toString('hex');
  return `${salt}:${createHash('sha256').update(salt + password).digest('hex')}`;
}

export const fixture = () => path.join(sourceDir, 'testdata', 'demo.ts');

// Starts the service with an admin "admin" and an observer "watcher" (both PASSWORD) and the
// given ott section (or a function of the service's directory giving it); returns once both
// servers answer.
// `allowConsole` false leaves the ott server without the console's origin.
export async function startService(t, ottOrFn = {}, { allowConsole = true } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vexa-console-'));
  const ott = typeof ottOrFn === 'function' ? ottOrFn(dir) : ottOrFn;
  const [apiPort, ottPort] = await holdPorts(t, 2);
  const api = `http://127.0.0.1:${apiPort}`;
  const config = {
    service_name: `vexa-console-${apiPort}`,
    servers: {
      api: { listen: `127.0.0.1:${apiPort}`, serve: 'api' },
      // The console's preview plays from the ott server, another origin.
      ott: { listen: `127.0.0.1:${ottPort}`, serve: 'ott', ...(allowConsole ? { allow_origin: [api] } : {}) },
    },
    users: {
      admin: { enable: true, role: 'admin', token: passwordToken(PASSWORD) },
      watcher: { enable: true, role: 'observer', token: passwordToken(PASSWORD) },
    },
    ott: { hlsaccess: { index: 'index', segment_duration: 2, segment_playlist_count: 8, pause_storage_duration: 30 }, ...ott },
  };
  const confPath = path.join(dir, 'vexa.conf');
  writeFileSync(confPath, JSON.stringify(config, null, 4));
  let log = '';
  const child = spawn(binary, ['vexa.conf'], { cwd: dir, env: { ...process.env, TMPDIR: dir }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const svc = {
    dir,
    api,
    apiPort,
    ottPort,
    ott: `http://127.0.0.1:${ottPort}`,
    confPath,
    get log() {
      return log;
    },
    file: () => JSON.parse(readFileSync(confPath, 'utf8')),
    async request(method, target, body, user = 'admin') {
      const headers = { Authorization: `Basic ${Buffer.from(`${user}:${PASSWORD}`).toString('base64')}` };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const res = await fetch(api + target, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      return { status: res.status, text, json: () => JSON.parse(text) };
    },
    // Stops the service and fails when it did not exit cleanly (a sanitizer report, a crash).
    async stop() {
      let killed = false;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => {
          killed = true;
          child.kill('SIGKILL');
        }, 30000);
        await exited;
        clearTimeout(killer);
      }
      const { code, signal } = await exited;
      rmSync(dir, { recursive: true, force: true });
      if (killed) throw new Error(`vexa did not stop within 30 s of SIGTERM:\n${log.slice(-4000)}`);
      if (code !== 0) {
        // A sanitizer report is shown from its first line, where it names the fault.
        const report = log.search(/==\d+==ERROR|runtime error:|WARNING: ThreadSanitizer/);
        const shown = report >= 0 ? log.slice(report, report + 8000) : log.slice(-4000);
        throw new Error(`vexa exited with ${code ?? signal}:\n${shown}`);
      }
    },
  };
  t.after(() => svc.stop());
  await waitFor(
    'the service to answer',
    async () => {
      if (child.exitCode !== null) throw new Error(`vexa exited (${child.exitCode}): ${log}`);
      const [a, o] = await Promise.all([fetch(`${api}/api/about`, { headers: { Authorization: `Basic ${Buffer.from(`admin:${PASSWORD}`).toString('base64')}` } }), fetch(`${svc.ott}/hwinfo`)]);
      return a.status === 200 && o.status === 200;
    },
    SLOW,
  );
  return svc;
}

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// A fresh browser (its own profile directory) with one page; every page error and dialog is
// recorded, and dialogs are dismissed unless the test accepts them.
export async function openBrowser(t, { viewport = { width: 1366, height: 850 } } = {}) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'vexa-console-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport,
    acceptDownloads: true,
    timeout: SLOW,
  });
  t.after(async () => {
    // A failed test leaves a picture of where it stopped.
    if (!t.passed) {
      const name = `failed-${t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}.png`;
      await page.screenshot({ path: screenshotPath(name), fullPage: true }).catch(() => {});
      console.log(`screenshot of the failure: ${screenshotPath(name)}`);
      console.log(`browser console:\n${seen.log.slice(-40).join('\n')}`);
    }
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(SLOW);
  const seen = { dialogs: [], errors: [], log: [], acceptDialogs: false };
  page.on('dialog', (d) => {
    seen.dialogs.push(`${d.type()}: ${d.message()}`);
    (seen.acceptDialogs ? d.accept() : d.dismiss()).catch(() => {});
  });
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('console', (m) => {
    seen.log.push(`${m.type()}: ${m.text()}`);
    // Failed requests are logged by the browser itself; the tests check their answers instead.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) seen.errors.push(m.text());
  });
  return { page, seen, context };
}

export async function signIn(page, svc, user = 'admin') {
  await page.goto(`${svc.api}/`);
  await page.fill('#login-user', user);
  await page.fill('#login-password', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('header .who');
}

export function screenshotPath(name) {
  mkdirSync(artifactDir, { recursive: true });
  return path.join(artifactDir, name);
}

// The ott section of a running channel group "news" with one variant "hd" from the looped
// fixture, archived in a storage below the service's directory.
export function liveGroupConfig(dir, name = 'News') {
  return {
    receivers: { loop: { enable: true, name: 'Loop', source: fixture(), ReceiverID: 'loop' } },
    storages: { arch: { duration: 1, local: path.join(dir, 'archive') } },
    channels: { 'news/hd': { enable: true, name, storage: 'arch', receiver: 'loop' } },
  };
}
