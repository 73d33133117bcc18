import { vi } from 'vitest';
import { DEFAULT_HOTKEY } from '../src/hotkey.js';

const DEFAULT_ANSWERS = {
  debug_log: () => null,
  is_sts2_running_cmd: () => false,
  is_lol_running_cmd: () => false,
  is_subnautica_running_cmd: () => false,
  get_hotkey: () => DEFAULT_HOTKEY,
  set_hotkey: () => null,
  get_latest_auth_code: () => null,
  get_latest_payload: () => null,
};

/**
 * Installs a fake window.__TARROW__. `commands` maps a command name to a
 * function of its args; a function that throws makes the command fail with
 * the thrown value, as the core's failure texts do.
 */
export function installFakeShell({ label = 'main', commands = {} } = {}) {
  const handlers = { ...DEFAULT_ANSWERS, ...commands };
  const listeners = new Map();
  const client = {
    label,
    invoke: vi.fn((command, args = {}) => {
      const handler = handlers[command];
      if (!handler) return Promise.reject(`Command ${command} not found`);
      return Promise.resolve().then(() => handler(args));
    }),
    listen: vi.fn(async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    }),
    openUrl: vi.fn(async () => {}),
  };
  window.__TARROW__ = client;

  return {
    client,
    handlers,
    /** Delivers an event to every current subscriber. */
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    /** The calls of one command, as their args. */
    callsOf(command) {
      return client.invoke.mock.calls.filter(([name]) => name === command).map(([, args]) => args);
    },
    /** The messages sent with debug_log, in order. */
    logs() {
      return client.invoke.mock.calls
        .filter(([name]) => name === 'debug_log')
        .map(([, args]) => args.message);
    },
  };
}
