import { useEffect, useState } from 'preact/hooks';
import { MODIFIER_CODES, formatHotkey } from '../hotkey.js';

const PREVIEW_LABELS = [
  ['ctrlKey', 'Ctrl'],
  ['shiftKey', 'Shift'],
  ['altKey', 'Alt'],
  ['metaKey', 'Win'],
];

const MODIFIER_NAMES = [
  ['ctrlKey', 'Control'],
  ['shiftKey', 'Shift'],
  ['altKey', 'Alt'],
  ['metaKey', 'Meta'],
];

const flagged = (event, table) => table.filter(([flag]) => event[flag]).map(([, name]) => name);

/** Shows the hotkey and records a new combination from the keyboard. */
export function HotkeyRecorder({ hotkey, onChange }) {
  const [recording, setRecording] = useState(false);
  const [preview, setPreview] = useState(null);

  useEffect(() => {
    if (!recording) return undefined;
    // Until the listener is removed after the next render, later presses must
    // not record a second combination.
    let active = true;
    const stop = () => {
      active = false;
      setRecording(false);
      setPreview(null);
    };
    const onKeyDown = (event) => {
      if (!active) return;
      event.preventDefault();
      event.stopPropagation();
      const { code } = event;
      if (code === 'Escape') {
        stop();
        return;
      }
      if (MODIFIER_CODES.has(code)) {
        const labels = flagged(event, PREVIEW_LABELS);
        setPreview(labels.length ? `${labels.join(' + ')} + …` : '…');
        return;
      }
      const modifiers = flagged(event, MODIFIER_NAMES);
      if (!modifiers.length) {
        setPreview('Hold a modifier first (Ctrl, Shift, Alt)…');
        return;
      }
      stop();
      onChange({ modifiers, code });
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => {
      active = false;
      window.removeEventListener('keydown', onKeyDown, true);
    };
  }, [recording, onChange]);

  const toggle = () => {
    setRecording((on) => !on);
    setPreview(null);
  };

  return (
    <div class="hotkey-recorder">
      {recording ? (
        <div class="hotkey-box hotkey-box--recording">{preview ?? 'Press your shortcut…'}</div>
      ) : (
        <div class="hotkey-box">{formatHotkey(hotkey)}</div>
      )}
      <button type="button" class="hotkey-change-btn" onClick={toggle}>
        {recording ? 'Cancel' : 'Change'}
      </button>
    </div>
  );
}
