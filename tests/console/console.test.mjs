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

test('an admin gives a channel its backup receivers, and an unknown one is refused', async (t) => {
  const svc = await startService(t, (dir) => {
    const config = liveGroupConfig(dir);
    for (const id of ['spare', 'third']) config.receivers[id] = { enable: true, name: id, source: fixture(), ReceiverID: id };
    return config;
  });
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  await page.goto(`${svc.api}/#/group/news`);
  const row = 'tr[data-channel="news/hd"]';
  await page.click(`${row} summary:has-text("Edit")`);
  const form = `${row} form`;

  await page.fill(`${form} input[name=backups]`, 'spare, nowhere');
  await page.click(`${form} button:has-text("Save channel")`);
  await page.waitForSelector(`${form} [role=alert]:not([hidden])`);
  assert.match(await page.textContent(`${form} [role=alert]`), /^400: .*backup receiver not found/);
  assert.equal(svc.file().ott.channels['news/hd'].backups, undefined);

  await page.fill(`${form} input[name=backups]`, ' third ,spare,');
  await page.fill(`${form} input[name=failover_after]`, '5');
  await page.click(`${form} button:has-text("Save channel")`);
  await waitFor('the backups to be saved', () => JSON.stringify(svc.file().ott.channels['news/hd'].backups) === '["third","spare"]');
  const saved = svc.file().ott.channels['news/hd'];
  assert.equal(saved.receiver, 'loop');
  assert.equal(saved.failover_after, 5);
  assert.equal(saved.name, 'News');
  await page.waitForSelector(`${row} .backups`);
  assert.equal(await page.textContent(`${row} .backups`), 'then third, spare');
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

// The rows of a channel's health timeline as the page shows them, top to bottom.
async function timelineRows(page, channel) {
  return page.$$eval(`.timeline[data-channel="${channel}"] tbody tr`, (rows) =>
    rows.map((r) => ({
      time: r.querySelector('time')?.getAttribute('datetime'),
      shown: r.querySelector('time')?.textContent,
      kind: r.dataset.kind,
      label: r.querySelector('td.kind').textContent,
      details: r.querySelector('td:last-child').textContent,
    })),
  );
}

const LABELS = { channel_started: 'Channel started', channel_stopped: 'Channel stopped' };

test('a channel page shows its health timeline newest first, to an observer too, with source texts as text', async (t) => {
  // The receiver's id comes back in the details of "channel started".
  const evil = '<img src=x onerror=alert(1)>';
  const svc = await startService(t, {
    receivers: { [evil]: { enable: true, name: 'Loop', source: fixture(), ReceiverID: evil } },
    channels: { 'news/hd': { enable: true, name: 'News', receiver: evil } },
  });
  const channel = 'news/hd';
  const events = async (user = 'admin') => {
    const res = await svc.request('GET', `/api/ott/channel/events?id=${encodeURIComponent(channel)}`, undefined, user);
    assert.equal(res.status, 200, res.text);
    return res.json();
  };
  const post = async (action) => {
    const res = await svc.request('POST', `/api/ott/channel/${action}?id=${encodeURIComponent(channel)}`);
    assert.equal(res.status, 204, `${action}: ${res.text}`);
  };
  await waitFor('the channel to start', async () => (await events()).events.some((e) => e.kind === 'channel_started'));
  await post('stop');
  await post('start');
  await post('stop');
  const kinds = (doc) => doc.events.map((e) => e.kind).filter((k) => k.startsWith('channel_'));
  assert.deepEqual(kinds(await events()), ['channel_started', 'channel_stopped', 'channel_started', 'channel_stopped']);

  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  await page.goto(`${svc.api}/#/group/news`);
  await page.waitForSelector(`.timeline[data-channel="${channel}"] tbody tr`);
  // Exactly the service's timeline, turned around: the newest event on top.
  const expectRows = (doc) =>
    doc.events
      .slice()
      .reverse()
      .map((e) => ({ time: e.time, kind: e.kind, details: e.details }));
  const pageRows = async () => (await timelineRows(page, channel)).map(({ time, kind, details }) => ({ time, kind, details }));
  await waitFor('the page to show the service timeline', async () => JSON.stringify(await pageRows()) === JSON.stringify(expectRows(await events())));
  const rows = await timelineRows(page, channel);
  assert.deepEqual(rows.filter((r) => r.kind.startsWith('channel_')).map((r) => r.label), ['Channel stopped', 'Channel started', 'Channel stopped', 'Channel started']);
  for (let i = 1; i < rows.length; i++) assert.ok(rows[i - 1].time >= rows[i].time, `row ${i} is not older than the one above: ${rows[i - 1].time} < ${rows[i].time}`);
  for (const r of rows) {
    if (LABELS[r.kind]) assert.equal(r.label, LABELS[r.kind]);
    // Local and readable: a date with the time to the second, not the service's RFC 3339 text.
    assert.match(r.shown, /\d{1,2}:\d{2}:\d{2}/);
    assert.notEqual(r.shown, r.time);
  }
  const started = rows.filter((r) => r.kind === 'channel_started');
  assert.equal(started.length, 2);
  for (const r of started) assert.equal(r.details, `receiver ${evil}`);
  assert.equal(await page.$(`.timeline[data-channel="${channel}"] .dropped`), null, 'nothing was dropped');

  // The page follows the channel without a reload: a start shows up on top.
  await post('start');
  let last = [];
  await waitFor('the new start in the list', async () => {
    last = await timelineRows(page, channel);
    return last.filter((r) => r.kind === 'channel_started').length === 3;
  }).catch((e) => assert.fail(`${e.message}; the page shows ${JSON.stringify(last)}`));
  assert.equal(last.find((r) => r.kind.startsWith('channel_')).kind, 'channel_started');

  // An observer cannot list the group's variants: it names one and sees the same timeline.
  await page.click('text=Sign out');
  await page.waitForSelector('#login-user');
  await signIn(page, svc, 'watcher');
  await page.goto(`${svc.api}/#/group/news`);
  await page.fill('input[name=variant]', 'hd');
  await page.click('button:has-text("Show health")');
  await page.waitForURL(/#\/group\/news\/hd$/);
  await waitFor('the observer to see the timeline', async () => JSON.stringify(await pageRows()) === JSON.stringify(expectRows(await events('watcher'))));
  assert.equal((await timelineRows(page, channel)).find((r) => r.kind.startsWith('channel_')).kind, 'channel_started');
  // A variant that does not exist says so.
  await page.goto(`${svc.api}/#/group/news/sd`);
  await page.waitForSelector('.timeline[data-channel="news/sd"] [role=alert]');
  assert.equal(await page.textContent('.timeline[data-channel="news/sd"] [role=alert]'), 'There is no channel news/sd.');

  await page.waitForLoadState('networkidle');
  assert.equal(await page.$$eval('main img', (imgs) => imgs.length), 0);
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
});

test('a channel page counts the events its timeline dropped', async (t) => {
  const svc = await startService(t, (dir) => liveGroupConfig(dir));
  const channel = 'news/hd';
  const events = async () => (await svc.request('GET', `/api/ott/channel/events?id=${encodeURIComponent(channel)}`)).json();
  // The ring keeps 256 events: stop and start until it lets some go.
  for (let i = 0; (await events()).dropped < 3; i++) {
    const res = await svc.request('POST', `/api/ott/channel/${i % 2 ? 'start' : 'stop'}?id=${encodeURIComponent(channel)}`);
    assert.equal(res.status, 204, res.text);
  }
  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  await page.goto(`${svc.api}/#/group/news`);
  await page.waitForSelector(`.timeline[data-channel="${channel}"] .dropped`);
  // The last start may still be adding events (the source coming up): the page refreshes and
  // must come to show what the server holds.
  let shown;
  await waitFor('the page to count what the server dropped', async () => {
    const doc = await events();
    shown = {
      text: await page.textContent(`.timeline[data-channel="${channel}"] .dropped`),
      rows: (await timelineRows(page, channel)).length,
      doc: { dropped: doc.dropped, events: doc.events.length },
    };
    return shown.text === `${doc.dropped} older events dropped` && shown.rows === doc.events.length;
  }).catch((e) => assert.fail(`${e.message}; ${JSON.stringify(shown)}`));
  assert.deepEqual(seen.errors, []);
});

// A figure of the forecast as the page writes it ("1.5 MiB/h", "0 B/h") in bytes.
function parseBytes(text) {
  const m = /^([\d.]+) (B|KiB|MiB|GiB|TiB)(\/h)?$/.exec(text);
  assert.ok(m, `"${text}" is a byte figure`);
  return Number(m[1]) * 1024 ** ['B', 'KiB', 'MiB', 'GiB', 'TiB'].indexOf(m[2]);
}

function near(shown, actual, what) {
  // One decimal of the unit shown: within 5 % (or a byte of nothing).
  assert.ok(Math.abs(shown - actual) <= Math.max(1, actual * 0.05), `${what}: shown ${shown}, the service says ${actual}`);
}

test('the storage forecast shows each storage’s pace, depth and the date its disk fills', async (t) => {
  const svc = await startService(t, (dir) => ({
    ...liveGroupConfig(dir),
    storages: { arch: { duration: 1, local: path.join(dir, 'archive') }, spare: { duration: 2, local: path.join(dir, 'spare') } },
    storage_common_settings: { disk_space_threshold_mb: 3 },
  }));
  const forecast = async () => {
    const res = await svc.request('GET', '/api/ott/storage/forecast');
    assert.equal(res.status, 200, res.text);
    return res.json();
  };
  const archived = async () => Number(((await svc.request('GET', '/api/ott/storage/status')).json().channels || {})['news/hd']?.size) || 0;
  // The forecast samples what the archives wrote; once more after new segments gives a pace.
  const first = await forecast();
  assert.equal(first.spare.bytesPerHour, 0);
  const size = await archived();
  await waitFor('new segments in the archive', async () => (await archived()) > size);

  const { page, seen } = await openBrowser(t);
  await signIn(page, svc);
  const [answer] = await Promise.all([page.waitForResponse((r) => r.url().includes('/api/ott/storage/forecast')), page.goto(`${svc.api}/#/storages`)]);
  const shown = await answer.json();
  await page.waitForSelector('.forecast[data-storage=arch]');
  const figure = (storage, name) => page.textContent(`.forecast[data-storage=${storage}] td[data-figure=${name}]`);

  // A storage nothing writes to holds its archive for ever: the disk never fills.
  assert.equal(await figure('spare', 'rate'), '0 B/h');
  assert.equal(await figure('spare', 'depth'), 'nothing written');
  assert.equal(await figure('spare', 'full'), 'never');
  assert.equal(await figure('spare', 'threshold'), '3.0 MiB');
  assert.equal(await page.textContent('.forecast[data-storage=spare] p.empty'), 'No channel writes to this storage.');

  // The written one: its figures are the service's, and it has a pace now.
  const arch = shown.arch;
  assert.ok(arch.bytesPerHour > 0, `the archive was written: ${JSON.stringify(arch)}`);
  assert.equal(await figure('arch', 'threshold'), '3.0 MiB');
  near(parseBytes(await figure('arch', 'rate')), arch.bytesPerHour, 'rate');
  near(parseBytes(await figure('arch', 'archived')), arch.archived, 'archived');
  near(parseBytes(await figure('arch', 'free')), arch.free, 'free');
  const row = '.forecast[data-storage=arch] tr[data-channel="news/hd"]';
  near(parseBytes(await page.textContent(`${row} td[data-figure=hour]`)), arch.channels['news/hd'].bytesPerHourLastHour, 'last hour');
  near(parseBytes(await page.textContent(`${row} td[data-figure=day]`)), arch.channels['news/hd'].bytesPerHourLastDay, 'last day');
  const depth = await figure('arch', 'depth');
  assert.match(depth, /^[\d.]+ h( \([\d.]+ days\))?$/);
  assert.ok(Math.abs(parseFloat(depth) - arch.depthHours) <= 0.5, `depth ${depth} against ${arch.depthHours}`);
  assert.equal(await page.getAttribute('.forecast[data-storage=arch] td[data-figure=full] time', 'datetime'), arch.fullAt);
  assert.ok(Date.parse(arch.fullAt) > Date.now(), `the disk fills in the future: ${arch.fullAt}`);
  assert.deepEqual(seen.errors, []);
});
