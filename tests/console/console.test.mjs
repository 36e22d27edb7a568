// The console in a real browser against the real service: each test starts its own vexa on its
// own ports and data directory and its own headless Chromium.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startService, openBrowser, signIn, waitFor, screenshotPath, liveGroupConfig, fixture, PASSWORD, SLOW } from './harness.mjs';

test('an admin signs in and the token lives in the session only', async (t) => {
  const svc = await startService(t);
  const { page, seen } = await openBrowser(t);
  await page.goto(`${svc.api}/`);
  // A wrong password shows the service's answer at the form.
  await page.fill('#login-user', 'admin');
  await page.fill('#login-password', 'wrong');
  await page.click('button[type=submit]');
  await page.waitForSelector('form.login [role=alert]:not([hidden])');
  assert.equal(await page.textContent('form.login [role=alert]'), '403: Forbidden');

  await signIn(page, svc);
  assert.equal(await page.textContent('header .who'), 'admin (admin)');
  assert.equal(await page.textContent('main h1'), 'Dashboard');
  const token = await page.evaluate(() => sessionStorage.getItem('vexa.token'));
  assert.ok(token && token.length > 20, 'the bearer token is kept in sessionStorage');
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  // The token is a working bearer token of the management API.
  const about = await fetch(`${svc.api}/api/about`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(about.status, 200);
  // A reload keeps the session; signing out forgets it.
  await page.reload();
  await page.waitForSelector('header .who');

  // On a phone the navigation folds behind the menu button, and nothing runs off the side.
  await page.setViewportSize({ width: 390, height: 844 });
  assert.equal(await page.isVisible('nav a:text-is("Receivers")'), false);
  await page.click('button.menu');
  await page.click('nav a:text-is("Receivers")');
  await page.waitForSelector('main h1:text-is("Receivers")');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
  await page.setViewportSize({ width: 1366, height: 850 });
  await page.click('text=Sign out');
  await page.waitForSelector('#login-user');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vexa.token')), null);
  assert.deepEqual(seen.errors, []);
});

test('an admin creates a receiver, a storage and a group, starts it and sees it live', async (t) => {
  const svc = await startService(t);
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);

  await page.click('nav >> text=Receivers');
  await page.click('text=New receiver');
  await page.fill('input[name=id]', 'loop');
  await page.fill('input[name=name]', 'Looped fixture');
  await page.fill('input[name=source]', fixture());
  await page.click('button:has-text("Create receiver")');
  await page.waitForSelector('tr[data-receiver=loop]');

  await page.click('nav >> text=Storages');
  await page.click('text=New storage');
  await page.fill('input[name=id]', 'arch');
  await page.fill('input[name=local]', path.join(svc.dir, 'archive'));
  await page.fill('input[name=duration]', '1');
  await page.click('button:has-text("Create storage")');
  await page.waitForSelector('tr[data-storage=arch]');

  // The group is created disabled, then started from its page.
  await page.click('nav >> text=Channels');
  await page.click('text=New channel group');
  await page.fill('input[name=id]', 'news');
  await page.fill('input[name=name]', 'News');
  await page.selectOption('select[name=storage]', 'arch');
  await page.selectOption('select[aria-label="Variant receiver"]', 'loop');
  await page.uncheck('input[name=enable]');
  await page.click('button:has-text("Create group")');
  await page.waitForURL(/#\/group\/news$/);
  const stored = svc.file().ott.channels['news/hd'];
  assert.deepEqual({ enable: stored.enable, receiver: stored.receiver, storage: stored.storage, name: stored.name }, { enable: false, receiver: 'loop', storage: 'arch', name: 'News' });
  await page.click('tr[data-channel="news/hd"] >> button:has-text("Start")');
  await waitFor('the channel to be enabled', () => svc.file().ott.channels['news/hd'].enable === true);

  await page.click('nav >> text=Dashboard');
  const row = 'tr[data-channel="news/hd"]';
  await page.waitForSelector(`${row} .badge.running`, { timeout: SLOW });
  assert.match(await page.textContent(`${row} td:nth-of-type(3)`), /bit\/s/);
  // The archive column fills once the first segments are saved.
  await waitFor('archive figures', async () => /\d+s · \d/.test(await page.textContent(`${row} td:last-child`)));
  const shot = screenshotPath('dashboard.png');
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
  assert.deepEqual(seen.errors, []);
});

test('the preview player plays the channel for at least five seconds', async (t) => {
  const svc = await startService(t, (dir) => liveGroupConfig(dir));
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  await page.goto(`${svc.api}/#/group/news`);
  await page.waitForSelector('video.player');
  assert.equal(await page.textContent('code.master-url'), `${svc.ott}/news/index.m3u8`);
  // Live playback needs a few segments first: wait for the clock to start, then for 5 s of it.
  const first = await waitFor('playback to start', () => page.evaluate(() => {
    const v = document.querySelector('video.player');
    return v && v.currentTime > 0 ? v.currentTime : 0;
  }), 2 * SLOW);
  await waitFor('five seconds of playback', () => page.evaluate((t0) => document.querySelector('video.player').currentTime - t0 >= 5, first), SLOW);
  const shot = screenshotPath('channel.png');
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
  assert.deepEqual(seen.errors.filter((e) => !/425/.test(e)), []);
});

test('an admin renames a group and a variant, stops it and deletes it with its archive', async (t) => {
  const svc = await startService(t, (dir) => liveGroupConfig(dir));
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  await page.goto(`${svc.api}/#/group/news`);
  await page.waitForSelector('tr[data-channel="news/hd"]');
  await page.click('summary:has-text("Edit group")');
  const groupForm = 'details:has(summary:text-is("Edit group"))';
  await page.fill(`${groupForm} input[name=name]`, 'News 24');
  await page.fill(`${groupForm} input[aria-label="Variant name"]`, 'main');
  await page.click(`${groupForm} button:has-text("Save group")`);
  await page.waitForSelector('tr[data-channel="news/main"]');
  assert.equal(await page.textContent('main h1'), 'News 24');
  let channels = svc.file().ott.channels;
  assert.deepEqual(Object.keys(channels), ['news/main']);
  assert.equal(channels['news/main'].name, 'News 24');
  assert.equal(channels['news/main'].enable, true);

  const archive = path.join(svc.dir, 'archive', 'news', 'main');
  await waitFor('the renamed channel to archive', () => existsSync(archive));

  await page.click('button:has-text("Stop all")');
  await waitFor('the channel to be stopped', () => svc.file().ott.channels['news/main'].enable === false);
  await page.waitForSelector('tr[data-channel="news/main"] .badge.stopped');

  // The deletion asks first, naming the archive; a refusal changes nothing.
  await page.click('button:has-text("Delete group")');
  await waitFor('the confirmation', () => seen.dialogs.length === 1);
  assert.match(seen.dialogs[0], /^confirm: .*archive/);
  assert.deepEqual(Object.keys(svc.file().ott.channels), ['news/main']);
  seen.acceptDialogs = true;
  await page.click('button:has-text("Delete group")');
  await page.waitForURL(/#\/groups$/);
  assert.equal(svc.file().ott.channels, undefined);
  assert.equal(existsSync(archive), false);
  assert.equal((await svc.request('GET', '/api/config')).json().channelGroup.news, undefined);
  assert.deepEqual(seen.errors, []);
});

const WRITE_CONTROL = /^(Start|Stop|Delete|Save|Create|New|Upload|Import|Add|Remove|Set|Generate|Download playlist)/;

async function writeControls(page) {
  return page.$$eval('main button, main a.button, main input[type=submit]', (els, re) =>
    els.filter((e) => new RegExp(re).test((e.textContent || e.value).trim())).map((e) => `${e.tagName}:${(e.textContent || e.value).trim()}`),
  WRITE_CONTROL.source);
}

test('an observer sees no write controls, and a forced write shows the 403', async (t) => {
  const svc = await startService(t, (dir) => liveGroupConfig(dir));
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc, 'watcher');
  assert.equal(await page.textContent('header .who'), 'watcher (observer)');
  await page.waitForSelector('main >> text=loop');
  for (const hash of ['#/', '#/groups', '#/group/news', '#/receivers', '#/storages', '#/authorizers', '#/hls', '#/servers', '#/users', '#/sessions', '#/config', '#/import', '#/export']) {
    await page.goto(`${svc.api}/${hash}`);
    await page.waitForSelector('main h1');
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await writeControls(page), [], `write controls on ${hash}`);
  }
  // The servers page shows the settings read-only.
  await page.goto(`${svc.api}/#/servers`);
  await page.waitForSelector(`main td:text-is("127.0.0.1:${svc.ottPort}")`);

  // Opened directly, a create form is there, and sending it shows the service's refusal.
  await page.goto(`${svc.api}/#/receivers/new`);
  await page.fill('input[name=id]', 'sneaky');
  await page.fill('input[name=name]', 'Sneaky');
  await page.fill('input[name=source]', fixture());
  await page.click('button:has-text("Create receiver")');
  await page.waitForSelector('form [role=alert]:not([hidden])');
  assert.equal(await page.textContent('form [role=alert]'), '403: Forbidden');
  assert.equal(svc.file().ott.receivers.sneaky, undefined);
  assert.deepEqual(seen.errors, []);
});

test('outside names render as text and open no dialog', async (t) => {
  const evil = '<img src=x onerror=alert(1)>';
  const svc = await startService(t, {
    receivers: { loop: { enable: true, name: evil, source: fixture(), ReceiverID: 'loop' } },
    channels: { 'xss/hd': { enable: true, name: evil, receiver: 'loop', tvg_logo: 'javascript:alert(2)' } },
  });
  const { page, seen } = await openBrowser(t);
  const index = await page.goto(`${svc.api}/`);
  const csp = index.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self';/);
  assert.doesNotMatch(csp, /unsafe-inline/);
  await signIn(page, svc);
  await page.waitForSelector('tr[data-channel="xss/hd"]');
  assert.equal(await page.textContent('tr[data-channel="xss/hd"] th a'), evil);
  await page.click('tr[data-channel="xss/hd"] th a');
  await page.waitForSelector('tr[data-channel="xss/hd"]');
  assert.equal(await page.textContent('main h1'), evil);
  assert.equal(await page.textContent('tr[data-channel="xss/hd"] td:nth-of-type(2)'), evil);
  await page.click('summary:has-text("Edit group")');
  const groupForm = 'details:has(summary:text-is("Edit group"))';
  assert.equal(await page.inputValue(`${groupForm} input[name=name]`), evil);
  assert.equal(await page.inputValue(`${groupForm} input[name=tvg_logo]`), 'javascript:alert(2)');
  // The channel's own form holds the same text, as text.
  await page.click('tr[data-channel="xss/hd"] summary:has-text("Edit")');
  assert.equal(await page.inputValue('tr[data-channel="xss/hd"] input[name=name]'), evil);
  await page.goto(`${svc.api}/#/receivers`);
  await page.waitForSelector('tr[data-receiver=loop]');
  assert.equal(await page.textContent('tr[data-receiver=loop] td:first-child'), `${evil}loop`);
  // Time for any injected handler to have fired.
  await page.waitForLoadState('networkidle');
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
});

test('the configuration export downloads a file that parses', async (t) => {
  const svc = await startService(t, (dir) => liveGroupConfig(dir));
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  await page.click('nav >> text=Configuration');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("Download configuration")')]);
  assert.equal(download.suggestedFilename(), 'vexa.conf');
  const text = readFileSync(await download.path(), 'utf8');
  const doc = JSON.parse(text);
  assert.equal(doc.service_name, `vexa-console-${svc.apiPort}`);
  assert.equal(doc.ott.channels['news/hd'].receiver, 'loop');
  assert.equal(text, readFileSync(svc.confPath, 'utf8'));

  // The playlist pages are usable exactly when the service has the playlist routes.
  const probe = await svc.request('GET', '/api/ott/receiver/importm3u');
  await page.click('nav >> text=M3U import');
  await page.waitForSelector('main button:has-text("Preview from URL")');
  const disabled = await page.isDisabled('main button:has-text("Preview from URL")');
  assert.equal(disabled, probe.status === 404, `import route answers ${probe.status}`);
  if (disabled) assert.match(await page.textContent('main'), /not available on this service version/);
  assert.deepEqual(seen.errors, []);
});

test('the preview says the player is blocked when the ott server does not allow the console', async (t) => {
  const svc = await startService(t, (dir) => liveGroupConfig(dir), { allowConsole: false });
  const { page } = await openBrowser(t);
  await signIn(page, svc);
  await page.goto(`${svc.api}/#/group/news`);
  await page.waitForSelector('.player-status.error', { timeout: SLOW });
  const text = await page.textContent('.player-status');
  assert.match(text, /The player is blocked/);
  assert.ok(text.includes(svc.api), `the message names the console's origin: ${text}`);
  assert.equal(await page.evaluate(() => document.querySelector('video.player').currentTime), 0);
});
