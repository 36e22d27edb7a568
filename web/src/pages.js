// The console's pages. Each page function fills `main`; `leave` registers what to stop when the
// operator navigates away.

import { h, append, bytes, bitrate, duration, localTime, hours } from './dom.js';
import { get, post, put, del, call, session } from './api.js';
import { loadState, groupList, ottOrigin, masterUrl, splitChannelId, receiverFigures, channelEvents, eventLabel, eventTone } from './data.js';
import { form, table, badge, section, details, errorSlot, act, adminOnly, copyText, confirmAction, setContent, showNotice } from './ui.js';
import { preview } from './player.js';

const REFRESH_MS = 3000;

const groupHref = (gid) => `#/group/${encodeURIComponent(gid)}`;
const reload = () => window.dispatchEvent(new HashChangeEvent('hashchange'));

function button(label, onClick, opts = {}) {
  return h('button', { type: 'button', class: opts.cls || '', 'aria-label': opts.aria || null, onclick: onClick }, label);
}

// A row of action buttons sharing one error line.
function actions(...items) {
  const slot = errorSlot();
  const row = h('div', { class: 'row-actions' });
  for (const [label, fn, cls] of items) {
    const b = button(label, () => act(b, slot, fn), { cls });
    row.append(b);
  }
  return h('div', { class: 'row-actions-wrap' }, row, slot);
}

function readOnlyNote() {
  return session.admin ? null : h('p', { class: 'notice' }, 'You are signed in as an observer: you can look, not change.');
}

function adminNeeded(what) {
  return h('p', { class: 'notice' }, `${what} needs the admin role: the service shows it to admins only.`);
}

// The write pages opened directly (#/…/new) by an observer still show the form, and the
// service's refusal when it is sent.
function forcedNote() {
  return session.admin ? null : h('p', { class: 'notice' }, 'Your role may not change anything; the service will refuse this form.');
}

function archiveText(arch) {
  if (!arch) return '—';
  return `${duration(arch.duration)} · ${bytes(arch.size)}${arch.diskFull ? ' · disk full' : ''}`;
}

// ---------- dashboard ----------

async function dashboard(main, _args, leave) {
  append(main, h('h1', null, 'Dashboard'));
  const body = h('div', { 'aria-live': 'polite' });
  const stamp = h('p', { class: 'stamp' });
  append(main, body, stamp);
  let timer = null;
  const refresh = async () => {
    try {
      const state = await loadState();
      setContent(body, session.admin ? dashboardAdmin(state) : dashboardObserver(state));
      stamp.textContent = `Updated ${new Date().toLocaleTimeString()}`;
      stamp.classList.remove('error');
    } catch (e) {
      stamp.textContent = `Could not refresh: ${e.message}`;
      stamp.classList.add('error');
    }
    timer = setTimeout(refresh, REFRESH_MS);
  };
  leave(() => clearTimeout(timer));
  await refresh();
}

function dashboardAdmin(state) {
  const groups = groupList(state);
  const counts = { running: 0, waiting: 0, failing: 0, stopped: 0 };
  for (const g of groups) for (const c of g.channels) counts[c.state]++;
  const viewers = groups.reduce((n, g) => n + g.viewers, 0);
  const tiles = h(
    'div',
    { class: 'tiles' },
    [
      ['running', 'Running'],
      ['waiting', 'Not live yet'],
      ['failing', 'Failing'],
      ['stopped', 'Stopped'],
    ].map(([k, label]) => h('div', { class: `tile ${k}` }, h('strong', null, String(counts[k])), h('span', null, label))),
    h('div', { class: 'tile' }, h('strong', null, String(viewers)), h('span', null, 'Viewers')),
  );
  const rows = groups.flatMap((g) =>
    g.channels.map((c, i) =>
      h(
        'tr',
        { class: i === 0 ? 'group-first' : '', dataset: { channel: c.id } },
        i === 0 ? h('th', { scope: 'rowgroup', rowspan: g.channels.length }, h('a', { href: groupHref(g.id) }, g.name), h('small', null, g.id)) : null,
        h('td', null, c.variant || c.id),
        h('td', { class: 'state' }, badge(c.state), h('small', null, c.why)),
        h('td', { class: 'num' }, c.fig ? bitrate(c.fig.speed) : '—'),
        i === 0 ? h('td', { class: 'num', rowspan: g.channels.length }, String(g.viewers)) : null,
        h('td', { class: 'num' }, archiveText(c.arch)),
      ),
    ),
  );
  return [
    tiles,
    table(['Group', 'Channel', 'State', 'Input', 'Viewers', 'Archive'], rows, 'No channels yet. Create a receiver, then a channel group.'),
  ];
}

function dashboardObserver(state) {
  const rows = Object.keys(state.receiverStatus)
    .sort()
    .map((id) => {
      const fig = receiverFigures(state, id);
      return h('tr', null, h('td', null, id), h('td', null, !fig ? 'no input yet' : fig.speed ? 'receiving' : 'input stopped'), h('td', { class: 'num' }, fig ? bitrate(fig.speed) : '—'));
    });
  return [
    readOnlyNote(),
    adminNeeded('The list of channels (the configuration)'),
    section('Receivers', table(['Receiver', 'Status', 'Input'], rows, 'No receivers.')),
  ];
}

// ---------- channel groups ----------

function options(map, withNone = true) {
  return [...(withNone ? [''] : []), ...Object.keys(map).sort()];
}

// The group form: create when `group` is null, else edit (variants keep their old names so the
// service renames instead of deleting and recreating them).
function groupForm(state, group, done) {
  const variants = group
    ? Object.entries(group.variants || {}).map(([name, v]) => ({ name, receiver: v.receiver, enable: v.enable, old_name: name }))
    : [{ name: 'hd', receiver: '', enable: true, old_name: '' }];
  const list = h('div', { class: 'variants' });
  const rowFor = (v) => {
    const name = h('input', { value: v.name, 'aria-label': 'Variant name', required: true, placeholder: 'hd' });
    const receiver = h(
      'select',
      { 'aria-label': 'Variant receiver' },
      options(state.receivers).map((r) => h('option', { value: r, selected: r === v.receiver }, r || '(choose a receiver)')),
    );
    receiver.value = v.receiver || '';
    const enable = h('input', { type: 'checkbox', checked: v.enable, 'aria-label': 'Variant enabled' });
    const row = h(
      'div',
      { class: 'variant' },
      name,
      receiver,
      h('label', { class: 'inline' }, enable, ' enabled'),
      button('Remove', () => row.remove(), { aria: `Remove variant ${v.name}` }),
      v.old_name ? h('small', null, `was ${v.old_name}`) : null,
    );
    row.read = () => ({ name: name.value.trim(), receiver: receiver.value, enable: enable.checked, old_name: v.old_name });
    list.append(row);
  };
  variants.forEach(rowFor);
  const extra = h(
    'fieldset',
    null,
    h('legend', null, 'Variants'),
    list,
    button('Add variant', () => rowFor({ name: '', receiver: '', enable: true, old_name: '' })),
  );
  const g = group || {};
  return form({
    submit: group ? 'Save group' : 'Create group',
    fields: [
      { key: 'id', label: 'Group id', value: g.id || '', readonly: !!group, help: group ? 'The id is the path viewers use; it cannot change.' : 'The path viewers use, e.g. news' },
      { key: 'name', label: 'Name', value: g.name || '' },
      { key: 'storage', label: 'Storage', type: 'select', options: options(state.storages), value: g.storage || '' },
      { key: 'duration', label: 'Archive depth (hours, 0 = the storage’s)', type: 'number', min: 0, value: g.duration || 0 },
      { key: 'authorizer', label: 'Authorizer', type: 'select', options: options(state.authorizers), value: g.authorizer || '' },
      { key: 'tvg_id', label: 'Guide id (tvg-id)', type: 'number', min: 0, value: g.tvg_id || 0 },
      { key: 'tvg_logo', label: 'Logo URL (tvg-logo)', value: g.tvg_logo || '' },
      { key: 'enable', label: 'Enabled (start the enabled variants)', type: 'checkbox', value: group ? g.enable : true },
    ],
    extra,
    onSubmit: async (v) => {
      const body = { ...v, variants: {} };
      for (const row of list.children) {
        const r = row.read();
        // A disabled new group starts nothing, but would store its variants as they are sent:
        // send them disabled, so that what is stored says what runs.
        const enable = group || v.enable ? r.enable : false;
        body.variants[r.name] = { enable, receiver: r.receiver, old_name: r.old_name || undefined };
      }
      if (group) await put('/api/ott/channelGroup', body, { id: group.id });
      else await post('/api/ott/channelGroup', body);
      done(body.id);
    },
  });
}

async function groupsPage(main, args) {
  const state = await loadState().catch((e) => ({ error: e }));
  append(main, h('h1', null, 'Channels'));
  if (args[0] === 'new') {
    append(main, forcedNote(), section('New channel group', groupForm(state.error ? { receivers: {}, storages: {}, authorizers: {} } : state, null, (id) => (location.hash = groupHref(id)))));
    return;
  }
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('The list of channels (the configuration)'));
    return;
  }
  if (state.error) throw state.error;
  append(main, h('p', null, h('a', { class: 'button primary', href: '#/groups/new' }, 'New channel group')));
  const rows = groupList(state).map((g) =>
    h(
      'tr',
      null,
      h('td', null, h('a', { href: groupHref(g.id) }, g.name), h('small', null, g.id)),
      h('td', null, g.channels.map((c) => h('div', null, `${c.variant} `, badge(c.state), ` ${c.ch.receiver || 'no receiver'}`))),
      h('td', null, (g.view && g.view.storage) || '—'),
    ),
  );
  append(main, table(['Group', 'Variants', 'Storage'], rows, 'No channel groups yet.'));
}

async function groupPage(main, args, leave) {
  const gid = args[0] || '';
  const state = session.admin ? await loadState() : null;
  const heading = h('h1', null, gid);
  append(main, heading, readOnlyNote());
  // The preview and the master URL work for every role.
  let origin = '';
  let originError = null;
  try {
    origin = await ottOrigin();
  } catch (e) {
    originError = e;
  }
  const url = origin ? masterUrl(origin, gid, state && state.hls) : '';
  const copySlot = errorSlot();
  const urlRow = h(
    'div',
    { class: 'url-row' },
    h('code', { class: 'master-url' }, url || 'The ott server has no fixed address (port 0); set its listen address on the Servers page.'),
    url ? button('Copy master playlist URL', (ev) => act(ev.target, copySlot, async () => {
      await copyText(url);
      showNotice(copySlot, 'Copied.');
    })) : null,
    copySlot,
  );
  if (originError) urlRow.append(h('p', { class: 'error', role: 'alert' }, originError.message));
  let player = null;
  if (url) {
    player = preview(url);
    leave(() => player.stop());
  }
  append(main, section('Preview', player, urlRow));
  // Observers cannot list the group's variants (that is the configuration): they name one.
  if (!state) {
    append(main, healthSection(args[1] ? [`${gid}/${args[1]}`] : [], leave, variantPicker(gid, args[1])));
    return;
  }
  // The derived group view is keyed by its id; the record itself may leave the id out.
  const group = state.groups[gid] && { ...state.groups[gid], id: gid };
  if (!group) {
    append(main, h('p', { class: 'error', role: 'alert' }, `There is no channel group ${gid}.`));
    return;
  }
  heading.textContent = group.name || gid;
  const live = h('div');
  const renderVariants = (st) => {
    const g = groupList(st).find((x) => x.id === gid);
    const rows = (g ? g.channels : []).map((c) =>
      h(
        'tr',
        { dataset: { channel: c.id } },
        h('td', null, c.variant),
        h('td', null, c.ch.name),
        h('td', { class: 'state' }, badge(c.state), h('small', null, c.why)),
        h('td', null, c.ch.receiver || '—', c.ch.backups && c.ch.backups.length ? h('small', { class: 'backups' }, `then ${c.ch.backups.join(', ')}`) : null),
        h('td', { class: 'num' }, c.fig ? bitrate(c.fig.speed) : '—'),
        h('td', { class: 'num' }, archiveText(c.arch)),
        h(
          'td',
          null,
          adminOnly(
            details('Edit', channelForm(st, c.id, c.ch, reload)),
            actions(
              c.ch.enable
                ? ['Stop', async () => { await post('/api/ott/channel/stop', undefined, { id: c.id }); reload(); }]
                : ['Start', async () => { await post('/api/ott/channel/start', undefined, { id: c.id }); reload(); }],
              ['Delete', async () => {
                if (!confirmAction(`Delete the channel ${c.id}? Its archive is removed with it.`)) return;
                await del('/api/ott/channel', { id: c.id });
                reload();
              }, 'danger'],
            ),
          ),
        ),
      ),
    );
    // An open edit form stays as the operator left it: the refresh waits until it is closed.
    if (live.querySelector('details[open]')) return;
    setContent(live, table(['Variant', 'Name', 'State', 'Receiver', 'Input', 'Archive', ''], rows), h('p', { class: 'stamp' }, `Viewers now: ${g ? g.viewers : 0}`));
  };
  renderVariants(state);
  append(main, section('Channels', live));
  let timer = setTimeout(async function tick() {
    try {
      renderVariants(await loadState());
    } catch {}
    timer = setTimeout(tick, REFRESH_MS);
  }, REFRESH_MS);
  leave(() => clearTimeout(timer));
  const channelIds = (groupList(state).find((x) => x.id === gid)?.channels || []).map((c) => c.id);
  const shown = args[1] ? channelIds.filter((id) => id === `${gid}/${args[1]}`) : channelIds;
  append(main, healthSection(shown, leave));
  if (!session.admin) return;
  append(main, 
    details('Edit group', groupForm(state, group, () => reload())),
    section(
      'Group actions',
      actions(
        ['Start all', async () => {
          for (const v of Object.keys(group.variants || {})) await post('/api/ott/channel/start', undefined, { id: `${gid}/${v}` });
          reload();
        }],
        ['Stop all', async () => {
          for (const v of Object.keys(group.variants || {})) await post('/api/ott/channel/stop', undefined, { id: `${gid}/${v}` });
          reload();
        }],
        ['Delete group', async () => {
          if (!confirmAction(`Delete the channel group ${gid} and all its channels? Their archives are removed with them.`)) return;
          await del('/api/ott/channelGroup', { id: gid });
          location.hash = '#/groups';
        }, 'danger'],
      ),
      h('p', { class: 'help' }, 'Deleting removes the archive of every channel of the group from its storage.'),
    ),
  );
}

// ---------- health timeline ----------

// The health section of a channel page: each channel's events, newest first, refreshed like the
// rest of the page. `extra` goes above the lists (the observer's variant picker).
function healthSection(ids, leave, extra = null) {
  const body = h('div', { 'aria-live': 'polite' });
  const stamp = h('p', { class: 'stamp' });
  let timer = null;
  let left = false;
  let drawn = '';
  const refresh = async () => {
    const docs = await Promise.all(ids.map((id) => channelEvents(id).catch((error) => ({ error }))));
    if (left) return;
    // Redrawn only when something changed, so that a selection in the list survives a refresh.
    const key = JSON.stringify(docs.map((d) => (d.error ? d.error.message : d)));
    if (key !== drawn) {
      drawn = key;
      setContent(body, ids.length ? ids.map((id, i) => healthBlock(id, docs[i])) : h('p', { class: 'empty' }, 'No channel to show.'));
    }
    const failed = docs.find((d) => d.error && d.error.status !== 404);
    if (!ids.length) return;
    stamp.textContent = failed ? `Could not refresh: ${failed.error.message}` : `Updated ${new Date().toLocaleTimeString()}`;
    stamp.classList.toggle('error', !!failed);
    timer = setTimeout(refresh, REFRESH_MS);
  };
  leave(() => {
    left = true;
    clearTimeout(timer);
  });
  refresh();
  return h('section', { class: 'card health' }, h('h2', null, 'Health'), extra, body, stamp);
}

function healthBlock(id, doc) {
  const heading = h('h3', null, id);
  if (doc.error) {
    const text = doc.error.status === 404 ? `There is no channel ${id}.` : doc.error.message;
    return h('div', { class: 'timeline', dataset: { channel: id } }, heading, h('p', { class: 'error', role: 'alert' }, text));
  }
  const rows = doc.events.map((e) =>
    h(
      'tr',
      { class: `event ${eventTone(e.kind)}`, dataset: { kind: e.kind } },
      h('td', { class: 'when' }, localTime(e.time)),
      h('td', { class: 'kind' }, eventLabel(e.kind)),
      h('td', { class: 'wrap' }, e.details || ''),
    ),
  );
  const n = doc.dropped;
  return h(
    'div',
    { class: 'timeline', dataset: { channel: id } },
    heading,
    table(['Time', 'Event', 'Details'], rows, 'No events yet.'),
    n > 0 ? h('p', { class: 'dropped' }, n === 1 ? '1 older event dropped' : `${n} older events dropped`) : null,
  );
}

function variantPicker(gid, variant) {
  return form({
    submit: 'Show health',
    cls: 'picker',
    fields: [{ key: 'variant', label: `Variant of ${gid}`, value: variant || '', placeholder: 'hd', help: 'The channel list is for admins: name the variant to follow.' }],
    onSubmit: async (v) => {
      const name = v.variant.trim();
      if (!name) throw new Error('Name a variant first.');
      location.hash = `${groupHref(gid)}/${encodeURIComponent(name)}`;
    },
  });
}

// One channel's whole record; a new receiver alone moves a running channel without a restart.
function channelForm(state, id, ch, done) {
  return form({
    submit: 'Save channel',
    fields: [
      { key: 'name', label: 'Name', value: ch.name || '' },
      { key: 'receiver', label: 'Receiver', type: 'select', options: options(state.receivers), value: ch.receiver || '' },
      { key: 'backups', label: 'Backup receivers, in order (comma-separated ids)', value: (ch.backups || []).join(', '), placeholder: 'news-backup', help: 'Taken in turn when the receiver delivers no media; the channel goes back to its receiver once it runs cleanly again.' },
      { key: 'failover_after', label: 'Switch to a backup after (seconds without media, 0 = 3)', type: 'number', min: 0, value: ch.failover_after || 0 },
      { key: 'failback_after', label: 'Switch back after (seconds the receiver runs cleanly, 0 = 30)', type: 'number', min: 0, value: ch.failback_after || 0 },
      { key: 'storage', label: 'Storage', type: 'select', options: options(state.storages), value: ch.storage || '' },
      { key: 'duration', label: 'Archive depth (hours, 0 = the storage’s)', type: 'number', min: 0, value: ch.duration || 0 },
      { key: 'authorizer', label: 'Authorizer', type: 'select', options: options(state.authorizers), value: ch.authorizer || '' },
      { key: 'tvg_id', label: 'Guide id (tvg-id)', type: 'number', min: 0, value: ch.tvg_id || 0 },
      { key: 'tvg_logo', label: 'Logo URL (tvg-logo)', value: ch.tvg_logo || '' },
      { key: 'media_access', label: 'Media access name', value: ch.media_access || '' },
      { key: 'vod_access', label: 'VOD access name', value: ch.vod_access || '' },
      { key: 'index', label: 'Master playlist name', value: ch.index || '' },
      { key: 'enable', label: 'Enabled', type: 'checkbox', value: ch.enable },
    ],
    onSubmit: async (v) => {
      if (ch.storage && v.storage !== ch.storage && !confirmAction(`Moving ${id} to another storage removes its archive in ${ch.storage}. Go on?`)) return;
      const backups = v.backups.split(',').map((r) => r.trim()).filter(Boolean);
      await put('/api/ott/channel', { ...ch, ...v, backups }, { id });
      done();
    },
  });
}

// ---------- receivers ----------

function receiverForm(done, record) {
  const r = record || {};
  return form({
    submit: record ? 'Save receiver' : 'Create receiver',
    fields: [
      ...(record ? [] : [{ key: 'id', label: 'Receiver id', placeholder: 'news-feed' }]),
      { key: 'name', label: 'Name', value: r.name || '' },
      { key: 'source', label: 'Source', value: r.source || '', placeholder: 'udp://eth0@239.1.1.1:1234, http://…, rtsp://…, file:///…' },
      { key: 'enable', label: 'Enabled', type: 'checkbox', value: record ? r.enable : true },
    ],
    onSubmit: async (v) => {
      const answer = record ? await put('/api/ott/receiver', v, { id: record.id }) : await post('/api/ott/receiver', v);
      // A channel that could not be started again is reported under "-" with status 200.
      if (answer && answer['-']) throw new Error(`Saved, but a channel did not start: ${answer['-']}`);
      done();
    },
  });
}

async function receiversPage(main, args, leave) {
  append(main, h('h1', null, 'Receivers'));
  if (args[0] === 'new') {
    append(main, forcedNote(), section('New receiver', receiverForm(() => (location.hash = '#/receivers'))));
    return;
  }
  append(main, readOnlyNote(), ...adminOnly(h('p', null, h('a', { class: 'button primary', href: '#/receivers/new' }, 'New receiver'))));
  const body = h('div');
  append(main, body);
  let timer;
  const draw = async () => {
    const state = await loadState();
    const used = {};
    for (const [id, ch] of Object.entries(state.channels)) if (ch.receiver) used[ch.receiver] = id;
    const ids = session.admin ? Object.keys(state.receivers) : Object.keys(state.receiverStatus);
    const rows = ids.sort().map((id) => {
      const rec = state.receivers[id] || {};
      const fig = receiverFigures(state, id);
      const status = session.admin && !rec.enable ? 'disabled' : !fig ? 'no input yet' : fig.speed ? 'receiving' : 'input stopped';
      return h(
        'tr',
        { dataset: { receiver: id } },
        h('td', null, rec.name || id, h('small', null, id)),
        session.admin ? h('td', { class: 'wrap' }, rec.source || '') : null,
        h('td', null, status),
        h('td', { class: 'num' }, fig ? bitrate(fig.speed) : '—'),
        session.admin ? h('td', null, used[id] ? h('a', { href: groupHref(splitChannelId(used[id])?.[0] || used[id]) }, used[id]) : '—') : null,
        session.admin
          ? h(
              'td',
              null,
              details('Edit', receiverForm(reload, { id, ...rec })),
              actions(['Delete', async () => {
                if (!confirmAction(`Delete the receiver ${id}? Channels using it stop.`)) return;
                await del('/api/ott/receiver', { id });
                reload();
              }, 'danger']),
            )
          : null,
      );
    });
    const headers = session.admin ? ['Receiver', 'Source', 'Status', 'Input', 'Channel', ''] : ['Receiver', 'Status', 'Input'];
    // Keep an open edit form in place: refresh only while none is open.
    if (!body.querySelector('details[open]')) setContent(body, table(headers, rows, 'No receivers yet.'));
  };
  await draw();
  timer = setInterval(() => draw().catch(() => {}), REFRESH_MS);
  leave(() => clearInterval(timer));
}

// ---------- storages ----------

function storageForm(done, record) {
  const r = record || {};
  return form({
    submit: record ? 'Save storage' : 'Create storage',
    fields: [
      ...(record ? [] : [{ key: 'id', label: 'Storage id', placeholder: 'archive' }]),
      { key: 'local', label: 'Directory', value: r.local || '', placeholder: '/var/lib/vexa/archive', help: record ? 'A new directory removes the archives kept in the old one.' : null },
      { key: 'duration', label: 'Archive depth (hours)', type: 'number', min: 0, value: r.duration || 0 },
    ],
    onSubmit: async (v) => {
      if (record && r.local && v.local !== r.local && !confirmAction('Moving the storage removes every archive in the old directory. Go on?')) return;
      if (record) await put('/api/ott/storage', { local: v.local, duration: v.duration }, { id: record.id });
      else await post('/api/ott/storage', v);
      done();
    },
  });
}

async function storagesPage(main, args) {
  append(main, h('h1', null, 'Storages'));
  if (args[0] === 'new') {
    append(main, forcedNote(), section('New storage', storageForm(() => (location.hash = '#/storages'))));
    return;
  }
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('Storages and their figures'));
    return;
  }
  const state = await loadState();
  append(main, h('p', null, h('a', { class: 'button primary', href: '#/storages/new' }, 'New storage')));
  const rows = Object.entries(state.storages)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([id, s]) => {
      const chans = Object.entries(state.storageStatus.channels).filter(([, c]) => c.storage === id);
      const full = chans.some(([, c]) => c.diskFull);
      const size = (state.storageStatus.storages[id] || {}).size || 0;
      return h(
        'tr',
        { dataset: { storage: id } },
        h('td', null, id),
        h('td', { class: 'wrap' }, s.local || '—'),
        h('td', { class: 'num' }, `${s.duration || 0} h`),
        h('td', { class: 'num' }, bytes(size)),
        h('td', null, chans.length ? chans.map(([cid, c]) => h('div', null, `${cid}: ${duration(c.duration)}, ${bytes(c.size)}`)) : 'no open archive'),
        h('td', null, full ? h('span', { class: 'badge failing' }, 'disk short') : h('span', { class: 'badge running' }, 'ok')),
        h(
          'td',
          null,
          details('Edit', storageForm(reload, { id, ...s })),
          actions(['Delete', async () => {
            if (!confirmAction(`Delete the storage ${id}? The archives of its channels are removed; the channels go on in memory only.`)) return;
            await del('/api/ott/storage', { id });
            reload();
          }, 'danger']),
        ),
      );
    });
  append(main, table(['Storage', 'Directory', 'Depth', 'Archive size', 'Channels', 'Status', ''], rows, 'No storages yet.'));
  append(main, forecastSection(await get('/api/ott/storage/forecast').catch((error) => ({ error }))));
  const common = state.ott.storage_common_settings || {};
  append(main, 
    section(
      'Free space',
      form({
        submit: 'Save threshold',
        fields: [{ key: 'disk_space_threshold_mb', label: 'Trim archives when free space falls below (MB)', type: 'number', min: 0, value: common.disk_space_threshold_mb || 0 }],
        onSubmit: async (v, slot) => {
          await put('/api/ott/storagecommonsettings', v);
          showNotice(slot, 'Saved.');
        },
      }),
    ),
  );
}

// How fast each storage fills, from the service's forecast: per channel the bytes written per
// hour over the last hour and the last day, the hours of archive the disk holds at the day's
// pace, and when the disk would be full if nothing were trimmed.
function forecastSection(forecast) {
  const title = 'Forecast';
  if (forecast.error) return section(title, h('p', { class: 'error', role: 'alert' }, `The forecast is not available: ${forecast.error.message}`));
  const perHour = (n) => `${bytes(n)}/h`;
  const blocks = Object.entries(forecast)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([id, f]) => {
      const rate = Number(f.bytesPerHour) || 0;
      const full = rate > 0 && f.fullAt ? localTime(f.fullAt) : 'never';
      const depth = rate > 0 && f.depthHours !== null && f.depthHours !== undefined ? hours(f.depthHours) : 'nothing written';
      const figure = (name, value) => h('td', { class: 'num', dataset: { figure: name } }, value);
      const summary = table(
        ['Written', 'Archived', 'Free', 'Kept free', 'Depth', 'Disk full'],
        [h('tr', null, figure('rate', perHour(rate)), figure('archived', bytes(f.archived)), figure('free', bytes(f.free)), figure('threshold', bytes(f.threshold)), figure('depth', depth), figure('full', full))],
      );
      const rows = Object.entries(f.channels || {})
        .sort(([a], [b]) => a.localeCompare(b))
        .map(([cid, r]) =>
          h(
            'tr',
            { dataset: { channel: cid } },
            h('td', null, cid),
            h('td', { class: 'num', dataset: { figure: 'hour' } }, perHour(r.bytesPerHourLastHour)),
            h('td', { class: 'num', dataset: { figure: 'day' } }, perHour(r.bytesPerHourLastDay)),
          ),
        );
      return h(
        'div',
        { class: 'forecast', dataset: { storage: id } },
        h('h3', null, id),
        summary,
        table(['Channel', 'Last hour', 'Last day'], rows, 'No channel writes to this storage.'),
      );
    });
  return section(
    title,
    h('p', { class: 'help' }, 'Depth: the hours of archive that what is archived now and the free space above the threshold hold at the last day’s pace. Disk full: when the disk would fill at that pace if nothing were trimmed.'),
    blocks.length ? blocks : h('p', { class: 'empty' }, 'No storages yet.'),
  );
}

// ---------- authorizers ----------

function authorizerForm(done, record) {
  const r = record || {};
  return form({
    submit: record ? 'Save authorizer' : 'Create authorizer',
    fields: [
      ...(record ? [] : [{ key: 'id', label: 'Authorizer id', placeholder: 'partners' }]),
      { key: 'ip', label: 'IP rules, one a line, tried in order', type: 'textarea', value: (r.ip || []).join('\n'), help: 'allow 10.0.0.0/8 · deny 192.0.2.7 · pass any' },
      { key: 'securetoken', label: 'Secure token key', value: r.securetoken || '' },
      { key: 'backend', label: 'Back-end URL', value: (r.backend || [])[0] || '' },
      { key: 'default', label: 'When every stage passes', type: 'select', options: [['allow', 'allow'], ['deny', 'deny']], value: r.default || 'allow' },
    ],
    onSubmit: async (v) => {
      const body = {
        ip: v.ip.split('\n').map((s) => s.trim()).filter(Boolean),
        securetoken: v.securetoken.trim(),
        backend: v.backend.trim() ? [v.backend.trim()] : [],
        default: v.default,
      };
      if (record) await put('/api/ott/authorizer', body, { id: record.id });
      else await post('/api/ott/authorizer', { id: v.id, ...body });
      done();
    },
  });
}

function rfc3339(local) {
  return local ? new Date(local).toISOString().replace(/\.\d{3}Z$/, 'Z') : '';
}

async function authorizersPage(main, args) {
  append(main, h('h1', null, 'Authorizers'));
  if (args[0] === 'new') {
    append(main, forcedNote(), section('New authorizer', authorizerForm(() => (location.hash = '#/authorizers'))));
    return;
  }
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('Authorizers'));
    return;
  }
  const state = await loadState();
  append(main, h('p', null, h('a', { class: 'button primary', href: '#/authorizers/new' }, 'New authorizer')));
  const rows = Object.entries(state.authorizers)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([id, a]) =>
      h(
        'tr',
        null,
        h('td', null, id),
        h('td', null, (a.ip || []).length ? (a.ip || []).map((r) => h('div', null, r)) : '—'),
        h('td', null, a.securetoken ? 'yes' : 'no'),
        h('td', { class: 'wrap' }, (a.backend || [])[0] || '—'),
        h('td', null, a.default || 'allow'),
        h(
          'td',
          null,
          details('Edit', authorizerForm(reload, { id, ...a })),
          actions(['Delete', async () => {
            if (!confirmAction(`Delete the authorizer ${id}? Channels that name it deny every viewer.`)) return;
            await del('/api/ott/authorizer', { id });
            reload();
          }, 'danger']),
        ),
      ),
    );
  append(main, table(['Authorizer', 'IP rules', 'Token', 'Back end', 'Default', ''], rows, 'No authorizers yet.'));
  const out = h('output', { class: 'token' });
  const now = new Date();
  const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
  const withToken = Object.entries(state.authorizers).filter(([, a]) => a.securetoken).map(([id]) => id);
  append(main, 
    section(
      'Secure token',
      withToken.length
        ? form({
            submit: 'Generate token',
            fields: [
              { key: 'id', label: 'Authorizer', type: 'select', options: withToken, value: withToken[0] },
              { key: 'path', label: 'Path', placeholder: '/news/index.m3u8' },
              { key: 'ip', label: 'Viewer IP (empty: any)' },
              { key: 'start', label: 'Valid from', type: 'datetime-local', value: local(now) },
              { key: 'end', label: 'Valid until', type: 'datetime-local', value: local(new Date(now.getTime() + 86400000)) },
            ],
            extra: out,
            onSubmit: async (v) => {
              out.textContent = '';
              const token = await get('/api/ott/securetoken', { ...v, start: rfc3339(v.start), end: rfc3339(v.end) });
              out.textContent = typeof token === 'string' ? token : JSON.stringify(token);
            },
          })
        : h('p', { class: 'empty' }, 'No authorizer has a secure token key.'),
    ),
  );
}

// ---------- HLS settings ----------

async function hlsPage(main) {
  append(main, h('h1', null, 'HLS settings'));
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('The HLS settings'));
    return;
  }
  const state = await loadState();
  const s = state.hls;
  append(main, 
    section(
      'Delivery',
      form({
        submit: 'Save HLS settings',
        fields: [
          { key: 'index', label: 'Master playlist name', value: s.index || '', placeholder: 'index' },
          { key: 'media_access', label: 'Media access name', value: s.media_access || '' },
          { key: 'vod_access', label: 'VOD access name', value: s.vod_access || '' },
          { key: 'segment_duration', label: 'Segment duration (s, 2–30)', type: 'number', min: 2, max: 30, value: s.segment_duration },
          { key: 'segment_playlist_count', label: 'Segments in a live playlist (3–15)', type: 'number', min: 3, max: 15, value: s.segment_playlist_count },
          { key: 'pause_storage_duration', label: 'Keep a paused viewer (minutes)', type: 'number', min: 1, value: s.pause_storage_duration },
        ],
        onSubmit: async (v, slot) => {
          await put('/api/ott/hlsaccess', v);
          showNotice(slot, 'Saved.');
        },
      }),
    ),
  );
}

// ---------- servers ----------

async function serversPage(main) {
  append(main, h('h1', null, 'Servers'), readOnlyNote());
  for (const id of ['api', 'ott']) {
    let s;
    try {
      s = await get('/api/server', { id });
    } catch (e) {
      append(main, section(id, h('p', { class: 'error', role: 'alert' }, e.message)));
      continue;
    }
    const fields = [
      { key: 'listen', label: 'Listen address', value: s.listen || '' },
      { key: 'external_name', label: 'External name (host[:port])', value: s.external_name || '' },
      { key: 'allow_origin', label: 'Allowed origins (comma-separated)', value: (s.allow_origin || []).join(', '), help: id === 'ott' ? 'The console’s preview needs this console’s origin here when it is served from another host or port.' : null },
      { key: 'read_timeout', label: 'Read time limit (s)', type: 'number', min: 0, value: s.read_timeout || 0 },
      { key: 'write_timeout', label: 'Write time limit (s)', type: 'number', min: 0, value: s.write_timeout || 0 },
      { key: 'idle_timeout', label: 'Idle time limit (s)', type: 'number', min: 0, value: s.idle_timeout || 0 },
      { key: 'connlimit', label: 'Connection limit (0 = 5000)', type: 'number', min: 0, value: s.connlimit || 0 },
      { key: 'crt_enable', label: 'TLS', type: 'checkbox', value: s.crt_enable },
      { key: 'crt_chain', label: 'Certificate chain file', value: s.crt_chain || '' },
      { key: 'crt_key', label: 'Key file', value: s.crt_key || '' },
    ];
    if (!session.admin) {
      append(main, section(`${id} server`, table(['Setting', 'Value'], fields.map((f) => h('tr', null, h('th', { scope: 'row' }, f.label), h('td', null, String(f.value)))))));
      continue;
    }
    append(main, 
      section(
        `${id} server`,
        form({
          submit: `Save ${id} server`,
          fields,
          onSubmit: async (v, slot) => {
            const body = { ...s, ...v, allow_origin: v.allow_origin.split(',').map((o) => o.trim()).filter(Boolean) };
            try {
              await put('/api/server', body, { id });
            } catch (e) {
              // A refused listen address comes back as {"listen": "..."}.
              try {
                const detail = JSON.parse(e.text);
                if (detail.listen) throw new Error(`${e.status}: listen: ${detail.listen}`);
              } catch (inner) {
                if (inner !== e && inner.message.startsWith(String(e.status))) throw inner;
              }
              throw e;
            }
            showNotice(slot, 'Saved; the server is serving with its new settings.');
          },
        }),
      ),
    );
  }
}

// ---------- users ----------

async function usersPage(main, args) {
  append(main, h('h1', null, 'Users'));
  const createForm = () =>
    form({
      submit: 'Create user',
      fields: [
        { key: 'id', label: 'User id' },
        { key: 'password', label: 'Password', type: 'password', autocomplete: 'new-password' },
        { key: 'role', label: 'Role', type: 'select', options: ['observer', 'admin'], value: 'observer' },
        { key: 'enable', label: 'Enabled', type: 'checkbox', value: true },
      ],
      onSubmit: async (v) => {
        await post('/api/user', v);
        location.hash = '#/users';
        reload();
      },
    });
  if (args[0] === 'new') {
    append(main, forcedNote(), section('New user', createForm()));
    return;
  }
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('The list of users'));
    return;
  }
  const state = await loadState();
  const users = state.config.users || {};
  const rows = Object.entries(users)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([id, u]) =>
      h(
        'tr',
        null,
        h('td', null, id, id === session.user ? h('small', null, 'you') : null),
        h('td', null, u.role),
        h('td', null, u.enable ? 'enabled' : 'disabled'),
        h(
          'td',
          null,
          id !== session.user
            ? details(
                'Role',
                form({
                  submit: 'Save',
                  fields: [
                    { key: 'role', label: 'Role', type: 'select', options: ['observer', 'admin'], value: u.role },
                    { key: 'enable', label: 'Enabled', type: 'checkbox', value: u.enable },
                  ],
                  onSubmit: async (v) => {
                    await put('/api/user', v, { id });
                    reload();
                  },
                }),
              )
            : null,
          details(
            'Password',
            form({
              submit: 'Set password',
              fields: [{ key: 'password', label: 'New password', type: 'password', autocomplete: 'new-password' }],
              onSubmit: async (v, slot) => {
                await post('/api/user/reset-password', v, { id });
                showNotice(slot, id === session.user ? 'Changed; sign in again with the new password.' : 'Changed.');
              },
            }),
          ),
          id !== session.user
            ? actions(['Delete', async () => {
                if (!confirmAction(`Delete the user ${id}?`)) return;
                await del('/api/user', { id });
                reload();
              }, 'danger'])
            : null,
        ),
      ),
    );
  append(main, table(['User', 'Role', 'Status', ''], rows), section('New user', createForm()));
}

// ---------- viewers ----------

async function sessionsPage(main, _args, leave) {
  append(main, h('h1', null, 'Viewers'));
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('The viewer sessions'));
    return;
  }
  const body = h('div');
  append(main, body);
  let timer;
  const draw = async () => {
    const [list, status] = await Promise.all([get('/api/ott/sessions'), get('/api/ott/sessions/status')]);
    const counts = Object.entries((status && status.sessions) || {}).map(([g, s]) => h('tr', null, h('td', null, h('a', { href: groupHref(g) }, g)), h('td', { class: 'num' }, s.connections)));
    const rows = (list || [])
      .slice()
      .sort((a, b) => String(a.name).localeCompare(String(b.name)))
      .map((s) => h('tr', null, h('td', null, s.name), h('td', null, s.ip), h('td', null, s.start), h('td', null, s.status)));
    setContent(body, section('Per group', table(['Group', 'Sessions'], counts, 'Nobody is watching.')), section('Sessions', table(['Group', 'Address', 'Since', 'Status'], rows, 'No sessions.')));
  };
  await draw();
  timer = setInterval(() => draw().catch(() => {}), REFRESH_MS * 2);
  leave(() => clearInterval(timer));
}

// ---------- configuration ----------

function saveBlob(blob, name) {
  const a = h('a', { href: URL.createObjectURL(blob), download: name, class: 'offscreen' });
  document.body.append(a);
  a.click();
  setTimeout(() => {
    URL.revokeObjectURL(a.href);
    a.remove();
  }, 1000);
}

function fileName(res, fallback) {
  const cd = res.headers.get('Content-Disposition') || '';
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(cd);
  return m ? decodeURIComponent(m[1]) : fallback;
}

async function configPage(main) {
  append(main, h('h1', null, 'Configuration'), readOnlyNote());
  const exportSlot = errorSlot();
  const exportButton = button('Download configuration', () =>
    act(exportButton, exportSlot, async () => {
      const res = await call('GET', '/api/config/export', { raw: true });
      saveBlob(await res.blob(), fileName(res, 'vexa.conf'));
    }),
  );
  append(main, section('Export', h('p', null, 'The configuration file as the service keeps it, password hashes included.'), exportButton, exportSlot));
  if (!session.admin) return;
  const file = h('input', { type: 'file', id: 'config-upload', accept: '.conf,.json,application/json' });
  const uploadSlot = errorSlot();
  const uploadButton = button('Upload and restart', () =>
    act(uploadButton, uploadSlot, async () => {
      if (!file.files.length) throw new Error('Choose a configuration file first.');
      const text = await file.files[0].text();
      if (!confirmAction('Replace the whole configuration? The service restarts with it; viewers are cut off briefly.')) return;
      await put('/api/config', text);
      showNotice(uploadSlot, 'Uploaded; the service is restarting with the new configuration.');
    }),
  );
  append(
    main,
    section('Upload', h('div', { class: 'field' }, h('label', { for: 'config-upload' }, 'Configuration file'), file), uploadButton, uploadSlot),
  );
}

// ---------- M3U import and export ----------

// The playlist routes may be missing from this service; a probe tells (400 for a missing id
// means the route exists, 404 that it does not).
async function m3uAvailable() {
  try {
    await get('/api/ott/receiver/importm3u');
    return true;
  } catch (e) {
    return e.status !== 404;
  }
}

function disabledPage(main, what) {
  append(main, h('p', { class: 'notice' }, `${what} is not available on this service version.`));
  main.querySelectorAll('input, button, select, textarea').forEach((el) => (el.disabled = true));
}

async function importPage(main) {
  append(main, h('h1', null, 'M3U import'), readOnlyNote());
  const steps = h('ol', { class: 'steps' }, h('li', null, 'Preview'), h('li', null, 'Choose'), h('li', null, 'Import'));
  append(main, steps);
  const available = await m3uAvailable();
  const result = h('div');
  const urlForm = form({
    submit: 'Preview from URL',
    fields: [{ key: 'url', label: 'Playlist URL', placeholder: 'http://example.com/channels.m3u' }],
    onSubmit: async (v) => showChoice(await get('/api/ott/receiver/importm3u', { id: v.url })),
  });
  const fileInput = h('input', { type: 'file', id: 'm3u-file', accept: '.m3u,.m3u8,audio/x-mpegurl' });
  const fileSlot = errorSlot();
  const fileButton = button('Preview file', () =>
    act(fileButton, fileSlot, async () => {
      if (!fileInput.files.length) throw new Error('Choose a playlist file first.');
      const data = new Uint8Array(await fileInput.files[0].arrayBuffer());
      let bin = '';
      for (let i = 0; i < data.length; i += 0x8000) bin += String.fromCharCode(...data.subarray(i, i + 0x8000));
      showChoice(await post('/api/ott/receiver/importm3u', JSON.stringify(btoa(bin))));
    }),
  );
  append(main, 
    section('1. Preview', urlForm, h('div', { class: 'field' }, h('label', { for: 'm3u-file' }, 'Or a playlist file'), fileInput), fileButton, fileSlot),
    result,
  );
  function showChoice(items) {
    items = items || [];
    const rows = items.map((it, i) => {
      const pick = h('input', { type: 'checkbox', checked: true, 'aria-label': `Import ${it.name}` });
      const path = h('input', { value: it.channel_path, 'aria-label': `Channel path of ${it.name}` });
      const tr = h('tr', null, h('td', null, pick), h('td', null, it.name), h('td', null, path), h('td', { class: 'wrap' }, it.address));
      tr.read = () => (pick.checked ? { id: String(i), name: it.name, channel_path: path.value, address: it.address } : null);
      return tr;
    });
    const out = h('div');
    const slot = errorSlot();
    const go = button('Import chosen', () =>
      act(go, slot, async () => {
        const body = {};
        for (const tr of rows) {
          const item = tr.read();
          if (item) body[item.id] = item;
        }
        const answer = await put('/api/ott/receiver/importm3u', body);
        const skipped = Object.entries(answer || {});
        setContent(
          out,
          section(
            '3. Imported',
            h('p', null, 'The new receivers and channels are disabled; enable them on the Channels page.'),
            skipped.map(([why, list]) => h('div', null, h('h3', null, why), h('ul', null, list.map((it) => h('li', null, `${it.name} (${it.channel_path}) ${it.address}`))))),
          ),
        );
      }),
    );
    setContent(result, section(`2. Choose (${items.length} entries)`, table(['', 'Name', 'Channel path', 'Address'], rows, 'The playlist has no entries.'), adminOnly(go), slot), out);
  }
  if (!available) disabledPage(main, 'M3U import');
}

async function exportPage(main) {
  append(main, h('h1', null, 'M3U export'));
  const available = await m3uAvailable();
  if (!session.admin) {
    append(main, readOnlyNote(), adminNeeded('The list of channel groups'));
    return;
  }
  const state = await loadState();
  let origin = '';
  try {
    origin = await ottOrigin();
  } catch {}
  const rows = Object.entries(state.groups)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([gid, g]) => {
      const pick = h('input', { type: 'checkbox', checked: true, 'aria-label': `Export ${g.name || gid}` });
      const name = h('input', { value: g.name || gid, 'aria-label': `Title of ${gid}` });
      const address = h('input', { value: origin ? masterUrl(origin, gid, state.hls) : '', 'aria-label': `Address of ${gid}` });
      const tr = h('tr', null, h('td', null, pick), h('td', null, gid), h('td', null, name), h('td', null, address));
      tr.read = () => (pick.checked ? { id: gid, name: name.value, channel_path: '', address: address.value } : null);
      return tr;
    });
  const slot = errorSlot();
  const go = button('Download playlist', () =>
    act(go, slot, async () => {
      const body = {};
      rows.forEach((tr, i) => {
        const item = tr.read();
        if (item) body[String(i)] = item;
      });
      const text = await put('/api/ott/channel/exportm3u', body);
      saveBlob(new Blob([text], { type: 'audio/x-mpegurl' }), 'channels.m3u');
    }),
  );
  append(main, section('Channel groups', table(['', 'Group', 'Title', 'Address'], rows, 'No channel groups.'), go, slot));
  if (!available) disabledPage(main, 'M3U export');
}

export const routes = {
  '#/': dashboard,
  '#/groups': groupsPage,
  '#/group': groupPage,
  '#/receivers': receiversPage,
  '#/storages': storagesPage,
  '#/authorizers': authorizersPage,
  '#/hls': hlsPage,
  '#/servers': serversPage,
  '#/users': usersPage,
  '#/sessions': sessionsPage,
  '#/config': configPage,
  '#/import': importPage,
  '#/export': exportPage,
};
