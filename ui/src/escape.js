// Every device field that goes into markup passes through here: a model name
// like <b>"Pixel"</b> must show as text, never as markup.
const SPECIAL = /[&<>"']/g;

export function escapeHtml(value) {
  return String(value ?? "").replace(SPECIAL, (ch) => `&#${ch.charCodeAt(0)};`);
}
