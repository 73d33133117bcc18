import { invoke } from './shell.js';

function toText(value) {
  if (value === undefined) return '';
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value, null, 2);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/**
 * Writes one diagnostic line to the core's standard output (through
 * `debug_log`). Never fails: when the core cannot be reached, the values go
 * to the console instead.
 */
export async function logToCore(...values) {
  const message = values.map(toText).join(' ');
  try {
    await invoke('debug_log', { message });
  } catch {
    console.log(...values);
  }
}
