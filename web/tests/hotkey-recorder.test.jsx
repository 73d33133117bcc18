import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatHotkey, formatKeyCode } from '../src/hotkey.js';
import { HotkeyRecorder } from '../src/views/HotkeyRecorder.jsx';
import { PageRoot } from '../src/views/PageRoot.jsx';
import { installFakeShell } from './fake-shell.js';

afterEach(() => {
  cleanup();
  delete window.__TARROW__;
});

describe('formatHotkey', () => {
  it.each([
    [['Control', 'Shift'], 'KeyE', 'Ctrl + Shift + E'],
    [['Control', 'Alt'], 'Digit5', 'Ctrl + Alt + 5'],
    [['Meta'], 'Slash', 'Win + /'],
    [[], 'F5', 'F5'],
    [['ControlLeft'], 'KeyQ', 'ControlLeft + Q'],
    [['Shift'], 'NumpadAdd', 'Shift + NumpadAdd'],
    [['Alt'], 'Backquote', 'Alt + `'],
    [['Control'], 'Backslash', 'Ctrl + \\'],
  ])('%j + %s reads "%s"', (modifiers, code, text) => {
    expect(formatHotkey({ modifiers, code })).toBe(text);
  });

  it.each([
    ['Space', 'Space'],
    ['Quote', "'"],
    ['BracketLeft', '['],
    ['ArrowUp', 'ArrowUp'],
    ['Key', ''],
    ['Digit0', '0'],
  ])('key code %s reads "%s"', (code, label) => {
    expect(formatKeyCode(code)).toBe(label);
  });
});

describe('HotkeyRecorder', () => {
  const DEFAULT = { modifiers: ['Control', 'Shift'], code: 'KeyE' };
  const box = () => document.querySelector('.hotkey-box');

  function startRecording() {
    const onChange = vi.fn();
    render(<HotkeyRecorder hotkey={DEFAULT} onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    return onChange;
  }

  it('shows the hotkey with a Change button while idle', () => {
    render(<HotkeyRecorder hotkey={DEFAULT} onChange={() => {}} />);
    expect(box().className).toBe('hotkey-box');
    expect(box().textContent).toBe('Ctrl + Shift + E');
    expect(screen.getByRole('button').getAttribute('type')).toBe('button');
  });

  it('records with a pulsing box and cancels with the button', () => {
    const onChange = startRecording();
    expect(box().className).toBe('hotkey-box hotkey-box--recording');
    expect(box().textContent).toBe('Press your shortcut…');

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(box().textContent).toBe('Ctrl + Shift + E');
    expect(onChange).not.toHaveBeenCalled();
  });

  it.each([
    ['Shift alone', { code: 'ShiftLeft', shiftKey: true }, 'Shift + …'],
    ['Shift with Control and Alt held', { code: 'ShiftRight', shiftKey: true, ctrlKey: true, altKey: true }, 'Ctrl + Shift + Alt + …'],
    ['Meta alone', { code: 'MetaLeft', metaKey: true }, 'Win + …'],
    ['a modifier code without flags', { code: 'Control' }, '…'],
    ['a letter without modifier', { code: 'KeyA' }, 'Hold a modifier first (Ctrl, Shift, Alt)…'],
  ])('%s previews "%s" and keeps recording', (_, key, preview) => {
    const onChange = startRecording();
    fireEvent.keyDown(window, key);
    expect(box().textContent).toBe(preview);
    expect(box().classList.contains('hotkey-box--recording')).toBe(true);
    expect(onChange).not.toHaveBeenCalled();
  });

  // Written out, not taken from the page's own list.
  it.each([
    'Control', 'Shift', 'Alt', 'Meta',
    'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight',
    'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
  ])('ignores the modifier code %s, even with a modifier flag held', (code) => {
    const onChange = startRecording();
    fireEvent.keyDown(window, { code, ctrlKey: true });
    expect(box().textContent).toBe('Ctrl + …');
    expect(box().classList.contains('hotkey-box--recording')).toBe(true);
    expect(onChange).not.toHaveBeenCalled();
  });

  it('clears the preview on Cancel and on the next Change', () => {
    const onChange = startRecording();
    fireEvent.keyDown(window, { code: 'ShiftLeft', shiftKey: true });
    expect(box().textContent).toBe('Shift + …');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(box().textContent).toBe('Ctrl + Shift + E');

    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    expect(box().textContent).toBe('Press your shortcut…');
    fireEvent.keyDown(window, { code: 'KeyA' });
    expect(box().textContent).toBe('Hold a modifier first (Ctrl, Shift, Alt)…');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    expect(box().textContent).toBe('Press your shortcut…');
    expect(onChange).not.toHaveBeenCalled();
  });

  it('cancels on Escape even with a modifier held, sending nothing', () => {
    const onChange = startRecording();
    fireEvent.keyDown(window, { code: 'ShiftLeft', shiftKey: true });
    fireEvent.keyDown(window, { code: 'Escape', ctrlKey: true });
    expect(box().className).toBe('hotkey-box');
    expect(box().textContent).toBe('Ctrl + Shift + E');
    expect(onChange).not.toHaveBeenCalled();
  });

  it('sends modifiers in Control, Shift, Alt, Meta order with the code unchanged, once', () => {
    const onChange = startRecording();
    fireEvent.keyDown(window, { code: 'ShiftLeft', shiftKey: true });
    fireEvent.keyDown(window, { code: 'ControlLeft', shiftKey: true, ctrlKey: true });
    fireEvent.keyDown(window, { code: 'KeyK', shiftKey: true, ctrlKey: true });
    fireEvent.keyDown(window, { code: 'KeyJ', metaKey: true, altKey: true });
    expect(onChange.mock.calls).toEqual([[{ modifiers: ['Control', 'Shift'], code: 'KeyK' }]]);
    expect(box().className).toBe('hotkey-box');
  });

  it('takes key presses before the page and only while recording', () => {
    const seen = vi.fn();
    render(
      <div>
        <input aria-label="field" onKeyDown={seen} />
        <HotkeyRecorder hotkey={DEFAULT} onChange={() => {}} />
      </div>,
    );
    const field = screen.getByLabelText('field');
    fireEvent.keyDown(field, { code: 'KeyA' });
    expect(seen).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    const event = new KeyboardEvent('keydown', { code: 'KeyB', bubbles: true, cancelable: true });
    field.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(seen).toHaveBeenCalledTimes(1);
  });
});

describe('changing the hotkey in the main view', () => {
  const recorderText = () => document.querySelector('.hotkey-box').textContent;

  async function renderMain(commands) {
    const shell = installFakeShell({ commands });
    render(<PageRoot label="main" />);
    await act(async () => {});
    return shell;
  }

  it('shows the stored hotkey loaded from the core', async () => {
    await renderMain({ get_hotkey: () => ({ modifiers: ['Alt'], code: 'F9' }) });
    await waitFor(() => expect(recorderText()).toBe('Alt + F9'));
  });

  it('keeps the default when the load fails', async () => {
    await renderMain({
      get_hotkey: () => {
        throw 'Failed to update hotkey config state';
      },
    });
    expect(recorderText()).toBe('Ctrl + Shift + E');
  });

  it('sends an accepted combination to set_hotkey and shows it', async () => {
    const shell = await renderMain();
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    fireEvent.keyDown(window, { code: 'KeyP', ctrlKey: true, altKey: true });

    await waitFor(() => expect(recorderText()).toBe('Ctrl + Alt + P'));
    expect(shell.callsOf('set_hotkey')).toEqual([
      { config: { modifiers: ['Control', 'Alt'], code: 'KeyP' } },
    ]);
  });

  it('logs a refused combination and keeps the previous hotkey', async () => {
    const shell = await renderMain({
      set_hotkey: ({ config }) => {
        throw `Unsupported key code: ${config.code}`;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    fireEvent.keyDown(window, { code: 'Numpad1', ctrlKey: true });

    await waitFor(() =>
      expect(shell.logs()).toContain('Failed to set hotkey: Unsupported key code: Numpad1'),
    );
    expect(shell.callsOf('set_hotkey')).toEqual([
      { config: { modifiers: ['Control'], code: 'Numpad1' } },
    ]);
    expect(recorderText()).toBe('Ctrl + Shift + E');
  });
});
