export const DEFAULT_HOTKEY = Object.freeze({ modifiers: ['Control', 'Shift'], code: 'KeyE' });

const MODIFIER_LABELS = { Control: 'Ctrl', Shift: 'Shift', Alt: 'Alt', Meta: 'Win' };

const KEY_LABELS = {
  Space: 'Space',
  Enter: 'Enter',
  Tab: 'Tab',
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
};

/** Key codes that, pressed on their own, only start a combination. */
export const MODIFIER_CODES = new Set([
  'Control',
  'Shift',
  'Alt',
  'Meta',
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
]);

export function formatKeyCode(code) {
  if (Object.hasOwn(KEY_LABELS, code)) return KEY_LABELS[code];
  if (code.startsWith('Key')) return code.slice(3);
  if (code.startsWith('Digit')) return code.slice(5);
  return code;
}

export function formatHotkey(hotkey) {
  const modifiers = hotkey.modifiers
    .map((name) => (Object.hasOwn(MODIFIER_LABELS, name) ? MODIFIER_LABELS[name] : name))
    .join(' + ');
  const key = formatKeyCode(hotkey.code);
  return modifiers ? `${modifiers} + ${key}` : key;
}

/** True for a value shaped like a hotkey setting, as `get_hotkey` answers. */
export function isHotkeyConfig(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    Array.isArray(value.modifiers) &&
    value.modifiers.every((m) => typeof m === 'string') &&
    typeof value.code === 'string'
  );
}
