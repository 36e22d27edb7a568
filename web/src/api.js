// The management API client: the bearer token from the sign-in, kept for this browser tab's
// session, and errors that carry the server's own answer text.

const TOKEN = 'vexa.token';
const USER = 'vexa.user';

export class ApiError extends Error {
  constructor(status, text) {
    super(text ? `${status}: ${text}` : String(status));
    this.status = status;
    this.text = text;
  }
}

export const session = {
  get token() {
    return sessionStorage.getItem(TOKEN) || '';
  },
  get user() {
    return sessionStorage.getItem(USER) || '';
  },
  role: '',
  save(user, token) {
    sessionStorage.setItem(USER, user);
    sessionStorage.setItem(TOKEN, token);
  },
  clear() {
    sessionStorage.removeItem(USER);
    sessionStorage.removeItem(TOKEN);
    this.role = '';
  },
  get admin() {
    return this.role === 'admin';
  },
};

let onUnauthorized = () => {};
export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn;
}

// Calls the API. `body` is sent as JSON unless it is a string already (sent as is). Answers are
// parsed as JSON when they say so, returned as text otherwise, and null for 204.
export async function call(method, path, { query, body, raw } = {}) {
  let url = path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.set(k, v);
    url += `?${q}`;
  }
  const headers = {};
  if (session.token) headers.Authorization = `Bearer ${session.token}`;
  let payload;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = typeof body === 'string' ? body : JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, { method, headers, body: payload, cache: 'no-store' });
  } catch (e) {
    throw new ApiError(0, `the service did not answer (${e.message})`);
  }
  if (raw && res.ok) return res;
  const text = await res.text();
  if (!res.ok) {
    if (res.status === 401 && session.token) onUnauthorized();
    throw new ApiError(res.status, text.trim() || res.statusText);
  }
  if (res.status === 204 || text === '') return null;
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('json')) return JSON.parse(text);
  return text;
}

export const get = (path, query) => call('GET', path, { query });
export const post = (path, body, query) => call('POST', path, { body, query });
export const put = (path, body, query) => call('PUT', path, { body, query });
export const del = (path, query) => call('DELETE', path, { query });
