// The console's shell: sign-in, navigation, hash routing and the periodic refresh of the page
// on screen.

import { h, clear } from './dom.js';
import { call, get, session, setUnauthorizedHandler } from './api.js';
import { errorSlot, act } from './ui.js';
import { routes } from './pages.js';

const root = document.getElementById('app');
let cleanups = [];

function runCleanups() {
  for (const fn of cleanups) fn();
  cleanups = [];
}

// A page registers what must stop when the operator leaves it (timers, players).
export function onLeave(fn) {
  cleanups.push(fn);
}

setUnauthorizedHandler(() => {
  session.clear();
  location.hash = '#/login';
});

function loginPage() {
  const slot = errorSlot();
  const user = h('input', { id: 'login-user', name: 'user', autocomplete: 'username', required: true, autofocus: true });
  const pass = h('input', { id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const button = h('button', { type: 'submit', class: 'primary' }, 'Sign in');
  const f = h(
    'form',
    { class: 'login card' },
    h('h1', null, 'Vexa'),
    h('div', { class: 'field' }, h('label', { for: 'login-user' }, 'User'), user),
    h('div', { class: 'field' }, h('label', { for: 'login-password' }, 'Password'), pass),
    h('div', { class: 'actions' }, button),
    slot,
  );
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(button, slot, async () => {
      session.clear();
      const token = await call('POST', '/api/login', { body: { id: user.value, password: pass.value } });
      session.save(user.value, String(token).trim());
      await whoAmI();
      location.hash = '#/';
    });
  });
  return h('main', { class: 'login-wrap' }, f);
}

async function whoAmI() {
  const me = await get('/api/user', { id: session.user });
  session.role = me.role;
}

const nav = [
  ['#/', 'Dashboard'],
  ['#/groups', 'Channels'],
  ['#/receivers', 'Receivers'],
  ['#/storages', 'Storages'],
  ['#/authorizers', 'Authorizers'],
  ['#/hls', 'HLS settings'],
  ['#/servers', 'Servers'],
  ['#/users', 'Users'],
  ['#/sessions', 'Viewers'],
  ['#/config', 'Configuration'],
  ['#/import', 'M3U import'],
  ['#/export', 'M3U export'],
];

function shell(current) {
  const links = nav.map(([href, label]) =>
    h('a', { href, 'aria-current': href === current ? 'page' : null }, label),
  );
  const menu = h('button', { class: 'menu', type: 'button', 'aria-label': 'Menu', 'aria-expanded': 'false' }, '☰');
  const navEl = h('nav', { id: 'nav' }, links);
  menu.addEventListener('click', () => {
    const open = navEl.classList.toggle('open');
    menu.setAttribute('aria-expanded', String(open));
  });
  const out = h('button', { type: 'button', class: 'link' }, 'Sign out');
  out.addEventListener('click', () => {
    session.clear();
    location.hash = '#/login';
  });
  const main = h('main', { id: 'main', tabindex: '-1' });
  const header = h(
    'header',
    null,
    menu,
    h('a', { class: 'brand', href: '#/' }, 'Vexa'),
    h('span', { class: 'who' }, `${session.user} (${session.role})`),
    out,
  );
  return { el: h('div', { class: 'shell' }, header, navEl, main), main };
}

async function render() {
  runCleanups();
  const hash = location.hash || '#/';
  if (hash === '#/login' || !session.token) {
    clear(root).append(loginPage());
    root.querySelector('input')?.focus();
    return;
  }
  if (!session.role) {
    try {
      await whoAmI();
    } catch {
      session.clear();
      location.hash = '#/login';
      return;
    }
  }
  const [path, ...rest] = hash.slice(1).split('?')[0].split('/').filter(Boolean);
  const key = `#/${path || ''}`;
  const page = routes[key] || routes['#/'];
  const { el, main } = shell(nav.find(([href]) => href === key) ? key : '#/');
  clear(root).append(el);
  document.title = `Vexa · ${(nav.find(([href]) => href === key) || [, 'Dashboard'])[1]}`;
  // Keyboard users land on the new page's content, not on the navigation they came from.
  if (document.activeElement === document.body || document.activeElement?.closest('nav')) main.focus({ preventScroll: true });
  try {
    await page(main, rest.map(decodeURIComponent), onLeave);
  } catch (e) {
    main.append(h('p', { class: 'error', role: 'alert' }, e.message));
  }
}

window.addEventListener('hashchange', render);
render();
