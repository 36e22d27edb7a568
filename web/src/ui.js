// Shared pieces of the pages: forms built from a field list, an action runner that shows the
// server's answer where the operator acted, and small widgets.

import { h, clear } from './dom.js';
import { session } from './api.js';

// An error line that belongs to one form or one row of buttons.
export function errorSlot() {
  return h('p', { class: 'error', role: 'alert', hidden: true });
}

export function showError(slot, err) {
  slot.hidden = false;
  slot.textContent = err instanceof Error ? err.message : String(err);
}

export function showNotice(slot, text) {
  slot.hidden = false;
  slot.className = 'notice';
  slot.setAttribute('role', 'status');
  slot.textContent = text;
}

// Runs `fn` with the button disabled meanwhile; a failure lands in `slot` with the server's text.
export async function act(button, slot, fn) {
  if (slot) {
    slot.hidden = true;
    slot.className = 'error';
    slot.setAttribute('role', 'alert');
  }
  if (button) button.disabled = true;
  try {
    return await fn();
  } catch (e) {
    if (slot) showError(slot, e);
    else throw e;
  } finally {
    if (button) button.disabled = false;
  }
}

// Write controls exist for admins only; observers get none of them.
export function adminOnly(...nodes) {
  return session.admin ? nodes : [];
}

let fieldSeq = 0;

// A form from a list of fields: {key, label, type: text|number|checkbox|select|textarea|password,
// options, value, required, help, readonly}. `onSubmit(values)` runs when it is sent; its failure
// is shown below the form.
export function form({ fields, submit, onSubmit, extra, cls }) {
  const slot = errorSlot();
  const inputs = {};
  const rows = fields.map((f) => {
    const id = `f${++fieldSeq}`;
    let input;
    if (f.type === 'select') {
      input = h(
        'select',
        { id, name: f.key, disabled: f.readonly },
        (f.options || []).map((o) => {
          const [value, label] = Array.isArray(o) ? o : [o, o === '' ? '(none)' : o];
          return h('option', { value, selected: String(f.value ?? '') === value }, label);
        }),
      );
      input.value = String(f.value ?? '');
    } else if (f.type === 'checkbox') {
      input = h('input', { id, name: f.key, type: 'checkbox', checked: !!f.value, disabled: f.readonly });
    } else if (f.type === 'textarea') {
      input = h('textarea', { id, name: f.key, rows: f.rows || 4, readonly: f.readonly, spellcheck: 'false' });
      input.value = f.value ?? '';
    } else {
      input = h('input', {
        id,
        name: f.key,
        type: f.type || 'text',
        value: f.value ?? '',
        required: f.required,
        readonly: f.readonly,
        placeholder: f.placeholder,
        min: f.min,
        max: f.max,
        autocomplete: f.autocomplete || 'off',
      });
    }
    inputs[f.key] = input;
    const label = h('label', { for: id }, f.label);
    const help = f.help ? h('small', { class: 'help' }, f.help) : null;
    return f.type === 'checkbox'
      ? h('div', { class: 'field check' }, input, label, help)
      : h('div', { class: 'field' }, label, input, help);
  });
  const button = h('button', { type: 'submit', class: 'primary' }, submit || 'Save');
  const el = h('form', { class: `form ${cls || ''}`, novalidate: true }, rows, extra || null, h('div', { class: 'actions' }, button), slot);
  el.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const values = {};
    for (const f of fields) {
      const input = inputs[f.key];
      if (f.type === 'checkbox') values[f.key] = input.checked;
      else if (f.type === 'number') values[f.key] = input.value === '' ? 0 : Number(input.value);
      else values[f.key] = input.value;
    }
    act(button, slot, () => onSubmit(values, slot));
  });
  el.inputs = inputs;
  el.slot = slot;
  return el;
}

export function table(headers, rows, empty) {
  if (!rows.length) return h('p', { class: 'empty' }, empty || 'Nothing here yet.');
  return h(
    'div',
    { class: 'table-wrap' },
    h('table', null, h('thead', null, h('tr', null, headers.map((t) => h('th', { scope: 'col' }, t)))), h('tbody', null, rows)),
  );
}

export function badge(state) {
  const labels = { running: 'running', stopped: 'stopped', waiting: 'not live yet', failing: 'failing' };
  return h('span', { class: `badge ${state}` }, labels[state] || state);
}

export function section(title, ...children) {
  return h('section', { class: 'card' }, h('h2', null, title), children);
}

export function details(summary, ...children) {
  return h('details', { class: 'card' }, h('summary', null, summary), children);
}

// Copies text, with a fallback for pages served over plain http, where the clipboard API is absent.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = h('textarea', { readonly: true, class: 'offscreen' });
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

export function confirmAction(text) {
  return window.confirm(text);
}

export function setContent(parent, ...children) {
  clear(parent);
  parent.append(...children.flat().filter(Boolean));
}
