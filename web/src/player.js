// The preview player: a channel group's master playlist from the ott server, played with hls.js
// where the browser has Media Source Extensions, or natively where it plays HLS itself.

import { h } from './dom.js';

export function preview(url) {
  const video = h('video', { controls: true, muted: true, autoplay: true, playsinline: true, class: 'player', 'aria-label': 'Preview' });
  const status = h('p', { class: 'player-status', role: 'status' }, 'Loading the preview…');
  const box = h('div', { class: 'player-box' }, video, status);
  let hls = null;
  let retry = null;
  let stopped = false;

  const say = (text, bad) => {
    status.textContent = text;
    status.className = bad ? 'player-status error' : 'player-status';
  };

  const start = async () => {
    if (stopped) return;
    if (video.canPlayType('application/vnd.apple.mpegurl') && !window.MediaSource) {
      video.src = url;
      return;
    }
    const { default: Hls } = await import('hls.js');
    if (stopped) return;
    if (!Hls.isSupported()) {
      say('This browser plays neither HLS nor Media Source Extensions.', true);
      return;
    }
    hls = new Hls({ liveDurationInfinity: true, manifestLoadingMaxRetry: 2 });
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      say('');
      video.play().catch(() => {});
    });
    hls.on(Hls.Events.ERROR, (_e, data) => {
      if (!data.fatal) return;
      // What the player met, for whoever opens the browser's console.
      console.warn('preview:', data.type, data.details, data.response ? data.response.code : '', data.url || '', data.reason || data.error?.message || '');
      const code = data.response && data.response.code;
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR && data.details === Hls.ErrorDetails.MANIFEST_LOAD_ERROR) {
        if (code === 425) {
          say('The channel is not live yet; the preview starts once its first segments exist…');
        } else if (code === 403) {
          say('The ott server refused the preview (403 Forbidden): the group’s authorizer denies this browser.', true);
          return;
        } else if (!code) {
          say(
            `The player is blocked: the ott server at ${new URL(url).origin} did not answer this page, or it does not ` +
              `allow the origin ${location.origin}. Add that origin to the ott server’s allow_origin on the Servers page.`,
            true,
          );
        } else {
          say(`The ott server answered ${code} for the master playlist.`, true);
        }
        hls.destroy();
        hls = null;
        retry = setTimeout(start, 4000);
        return;
      }
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        hls.recoverMediaError();
        return;
      }
      if (data.details === Hls.ErrorDetails.MANIFEST_PARSING_ERROR) {
        // A master playlist without variants yet, or cut short: the channel is still coming up.
        say(`The master playlist could not be read yet (${data.reason || data.details}); retrying…`);
      } else {
        say(`Playback failed: ${data.details}${data.reason ? ` (${data.reason})` : ''}. Retrying…`, true);
      }
      hls.destroy();
      hls = null;
      retry = setTimeout(start, 4000);
    });
    hls.loadSource(url);
    hls.attachMedia(video);
  };

  video.addEventListener('playing', () => say(''));
  video.addEventListener('error', () => {
    if (!hls) say('The browser could not play the preview.', true);
  });
  start();

  box.stop = () => {
    stopped = true;
    clearTimeout(retry);
    if (hls) hls.destroy();
    video.removeAttribute('src');
    video.load();
  };
  return box;
}
