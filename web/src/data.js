// What the pages read from the service, and how a channel's state is told from it.
//
// The API has no single "is it live" flag, so the state is derived from what it does answer:
//   stopped      the channel is not enabled;
//   failing      enabled, but its receiver is missing or disabled, or its input has stopped
//                (it delivered bytes before and delivers none now), or it waited too long;
//   not live yet enabled, and its input has not delivered yet, or its archive holds no
//                segment yet;
//   running      enabled, its input delivers, and its archive (when it has one) grows.

import { get, session } from './api.js';

// How long an enabled channel may wait for its first bytes before it counts as failing.
const FIRST_INPUT_GRACE_MS = 20000;
const firstSeen = new Map(); // channel id -> when the console first saw it enabled

export function splitChannelId(id) {
  const i = id.lastIndexOf('/');
  if (i <= 0 || i === id.length - 1) return null;
  return [id.slice(0, i), id.slice(i + 1)];
}

async function optional(path, query) {
  try {
    return await get(path, query);
  } catch (e) {
    return { error: e };
  }
}

// Everything the dashboard and the lists need, read at once. Observers may read only a part of
// it: the whole configuration is for admins.
export async function loadState() {
  const admin = session.admin;
  const [config, receiverStatus, storageStatus, sessionStatus] = await Promise.all([
    admin ? get('/api/config') : Promise.resolve(null),
    optional('/api/ott/receiver/status'),
    admin ? optional('/api/ott/storage/status') : Promise.resolve(null),
    admin ? optional('/api/ott/sessions/status') : Promise.resolve(null),
  ]);
  const ott = (config && config.ott) || {};
  return {
    config,
    ott,
    channels: ott.channels || {},
    receivers: ott.receivers || {},
    storages: ott.storages || {},
    authorizers: ott.authorizers || {},
    hls: ott.hlsaccess || {},
    groups: (config && config.channelGroup) || {},
    receiverStatus: (receiverStatus && receiverStatus.receivers) || {},
    receiverStatusError: receiverStatus && receiverStatus.error,
    // Empty maps are left out of the status document.
    storageStatus: {
      storages: (storageStatus && !storageStatus.error && storageStatus.storages) || {},
      channels: (storageStatus && !storageStatus.error && storageStatus.channels) || {},
    },
    sessions: (sessionStatus && !sessionStatus.error && sessionStatus.sessions) || {},
  };
}

// A receiver's input rate in bytes per second, or null while it has not delivered anything
// (the service answers an empty speed until its first sample).
export function receiverFigures(state, receiverId) {
  const st = state.receiverStatus[receiverId];
  if (!st || st.speed === undefined || st.speed === '') return null;
  return { speed: Number(st.speed) || 0 };
}

// The state of one channel and the reason shown beside it.
export function channelState(state, id, ch, now = Date.now()) {
  if (!ch.enable) {
    firstSeen.delete(id);
    return { state: 'stopped', why: 'not enabled' };
  }
  if (!firstSeen.has(id)) firstSeen.set(id, now);
  if (!ch.receiver) return { state: 'failing', why: 'no receiver' };
  const rec = state.receivers[ch.receiver];
  if (!rec) return { state: 'failing', why: `receiver ${ch.receiver} does not exist` };
  if (!rec.enable) return { state: 'failing', why: `receiver ${ch.receiver} is disabled` };
  const fig = receiverFigures(state, ch.receiver);
  if (!fig) {
    if (now - firstSeen.get(id) > FIRST_INPUT_GRACE_MS) return { state: 'failing', why: 'no input' };
    return { state: 'waiting', why: 'waiting for input' };
  }
  if (fig.speed === 0) return { state: 'failing', why: 'input stopped' };
  if (ch.storage) {
    const arch = state.storageStatus.channels[id];
    if (!arch || !arch.duration) return { state: 'waiting', why: 'first segments being cut' };
  }
  return { state: 'running', why: 'live' };
}

// Groups as the dashboard shows them: the derived group view with its channels' states.
export function groupList(state) {
  const groups = new Map();
  for (const [id, ch] of Object.entries(state.channels)) {
    const split = splitChannelId(id);
    const gid = split ? split[0] : id;
    if (!groups.has(gid)) groups.set(gid, { id: gid, view: state.groups[gid] || null, channels: [] });
    const st = channelState(state, id, ch);
    const fig = receiverFigures(state, ch.receiver);
    const arch = state.storageStatus.channels[id] || null;
    groups.get(gid).channels.push({ id, variant: split ? split[1] : '', ch, ...st, fig, arch });
  }
  const order = ['failing', 'waiting', 'running', 'stopped'];
  return [...groups.values()]
    .map((g) => {
      g.viewers = Number((state.sessions[g.id] || {}).connections) || 0;
      g.state = order.find((s) => g.channels.some((c) => c.state === s)) || 'stopped';
      g.name = (g.view && g.view.name) || g.channels[0]?.ch.name || g.id;
      return g;
    })
    .sort((a, b) => a.id.localeCompare(b.id));
}

// Where viewers reach the ott server from this browser: its external name when set, else this
// page's host with the ott server's port.
export async function ottOrigin() {
  const ott = await get('/api/server', { id: 'ott' });
  const scheme = ott.crt_enable ? 'https' : 'http';
  if (ott.external_name) return `${scheme}://${ott.external_name}`;
  const listen = ott.listen || '';
  const port = listen.slice(listen.lastIndexOf(':') + 1);
  if (!port || port === '0') return '';
  const host = location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname;
  return `${scheme}://${host}:${port}`;
}

export function masterUrl(origin, groupId, hls) {
  const index = (hls && hls.index) || 'index';
  const path = groupId
    .split('/')
    .map((p) => encodeURIComponent(p))
    .join('/');
  return `${origin}/${path}/${encodeURIComponent(index)}.m3u8`;
}

const own = (map, key) => Object.prototype.hasOwnProperty.call(map, key);

// The health timeline's kinds as operators read them; a kind this console does not know yet
// shows as the service names it.
const EVENT_LABELS = {
  source_down: 'Source down',
  source_up: 'Source up',
  play_buffer_start: 'Play buffer start',
  play_buffer_end: 'Play buffer end',
  timestamp_jump_repaired: 'Timestamp jump repaired',
  segment_late: 'Segment late',
  archive_trimmed: 'Archive trimmed for disk space',
  channel_started: 'Channel started',
  channel_stopped: 'Channel stopped',
  channel_restarted: 'Channel restarted by a change',
  monitor_failure: 'Monitor failure',
  monitor_restore: 'Monitor restored',
};

export function eventLabel(kind) {
  return own(EVENT_LABELS, kind) ? EVENT_LABELS[kind] : String(kind);
}

// Kinds that mean trouble, and kinds that mean it is over.
const EVENT_TONES = {
  source_down: 'bad',
  segment_late: 'bad',
  monitor_failure: 'bad',
  play_buffer_start: 'warn',
  timestamp_jump_repaired: 'warn',
  archive_trimmed: 'warn',
  source_up: 'good',
  play_buffer_end: 'good',
  monitor_restore: 'good',
};

export function eventTone(kind) {
  return own(EVENT_TONES, kind) ? EVENT_TONES[kind] : '';
}

// A channel's health timeline, newest first. The service keeps it oldest first, in the order
// the events happened (two events may share a millisecond), so it is reversed, not sorted.
export async function channelEvents(id) {
  const doc = (await get('/api/ott/channel/events', { id })) || {};
  const events = Array.isArray(doc.events) ? doc.events.slice().reverse() : [];
  return { events, dropped: Number(doc.dropped) || 0 };
}
