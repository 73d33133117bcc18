import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OverlayView } from '../src/views/OverlayView.jsx';
import { PageRoot } from '../src/views/PageRoot.jsx';
import { installFakeShell } from './fake-shell.js';

const HOTKEY = { modifiers: ['Control', 'Shift'], code: 'KeyE' };

const LIVE = {
  ok: true,
  source: 'reader',
  processId: 4242,
  character: 'Ironclad',
  cardCount: 12,
  relicCount: 3,
  rewardCardCount: 2,
  deck: Array.from({ length: 12 }, (_, i) => `Card${i}`),
  relics: ['Burning Blood', 'Anchor', 'Lantern'],
  rewardCards: ['Bash', 'Cleave'],
  shopCards: [],
  mode: null,
};

const bridge = (cards, relics, rewards = 0) => ({
  character: 'Silent',
  act: 2,
  selectedCards: Array.from({ length: cards }, (_, i) => `C${i}`),
  selectedRelics: Array.from({ length: relics }, (_, i) => `R${i}`),
  rewardChoices: Array.from({ length: rewards }, (_, i) => `W${i}`),
  rewardScreenActive: true,
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const text = () => document.querySelector('.overlay-text').textContent;
const pills = () => [...document.querySelectorAll('.overlay-pill')].map((p) => p.textContent);
const note = () => document.querySelector('.overlay-note').textContent;
const button = () => document.querySelector('.overlay-button');

let alert;

beforeEach(() => {
  alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  delete window.__TARROW__;
});

async function showView(commands, props = {}) {
  const shell = installFakeShell({ label: 'overlay', commands });
  const view = render(<OverlayView isRunning hotkey={HOTKEY} {...props} />);
  await flush();
  return { shell, ...view };
}

describe('card', () => {
  it('tells that the game is not running and which key to press', async () => {
    await showView({}, { isRunning: false, hotkey: { modifiers: ['Alt'], code: 'Digit7' } });
    expect(text()).toBe('Slay the Spire 2 is not running.');
    expect(note()).toBe('Launch STS2, then press Alt + 7.');
    expect(document.querySelector('.overlay-note strong').textContent).toBe('Alt + 7');
    expect(button()).toBeNull();
    expect(screen.getByText('MOORHAVEN').className).toBe('overlay-eyebrow');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Tarrow Overlay');
  });

  it.each([
    ['no payload', null, 'STS2 detected — import is available.', ['Live import ready', 'Relics ready']],
    ['a bridge deck', bridge(3, 2), 'Deck data detected — ready.', ['Bridge deck (3)', 'Bridge relics (2)']],
    ['a payload without cards', bridge(0, 2), 'STS2 detected — import is available.', ['Live import ready', 'Relics ready']],
  ])('with %s from get_latest_payload', async (_, payload, expected, expectedPills) => {
    await showView({ get_latest_payload: () => payload });
    expect(text()).toBe(expected);
    expect(pills()).toEqual([...expectedPills, 'Ctrl + Shift + E']);
    expect(button().textContent).toBe('Import to MoorHaven');
    expect(note()).toBe('Waiting for import...');
  });

  it('follows bridge-payload-updated, keeps the payload on a null event, and unsubscribes', async () => {
    const { shell, unmount } = await showView({
      get_latest_payload: () => {
        throw 'state poisoned';
      },
    });
    expect(text()).toBe('STS2 detected — import is available.');

    await act(() => shell.emit('bridge-payload-updated', bridge(5, 1)));
    expect(pills().slice(0, 2)).toEqual(['Bridge deck (5)', 'Bridge relics (1)']);
    await act(() => shell.emit('bridge-payload-updated', null));
    expect(pills().slice(0, 2)).toEqual(['Bridge deck (5)', 'Bridge relics (1)']);
    expect(text()).toBe('Deck data detected — ready.');

    unmount();
    expect(shell.listenerCount('bridge-payload-updated')).toBe(0);
  });

  it('follows the root poll in the overlay window', async () => {
    installFakeShell({ label: 'overlay', commands: { is_sts2_running_cmd: () => true } });
    render(<PageRoot label="overlay" />);
    await flush();
    expect(text()).toBe('STS2 detected — import is available.');
    expect(pills()[2]).toBe('Ctrl + Shift + E');
  });
});

describe('importDeck', () => {
  it('imports the live deck', async () => {
    const read = deferred();
    const trigger = deferred();
    const { shell } = await showView({
      read_sts2_live_deck: () => read.promise,
      import_to_moorhaven: () => trigger.promise,
    });

    fireEvent.click(button());
    expect(note()).toBe('Reading live deck...');
    expect(button().textContent).toBe('Loading...');
    expect(button().disabled).toBe(true);

    read.resolve(LIVE);
    await flush();
    expect(note()).toBe('Importing live deck (12), relics (3), and rewards (2)...');
    expect(pills().slice(0, 2)).toEqual(['Last live deck (12)', 'Relics (3)']);

    trigger.resolve(null);
    await flush();
    expect(note()).toBe('Import triggered successfully.');
    expect(button().disabled).toBe(false);
    expect(button().textContent).toBe('Import to MoorHaven');
    expect(shell.callsOf('import_to_moorhaven')).toHaveLength(1);
    expect(shell.callsOf('get_current_deck')).toHaveLength(0);
    expect(alert).not.toHaveBeenCalled();
    expect(console.log).toHaveBeenCalledWith('LIVE IMPORT RESULT:', LIVE);
  });

  it('falls back to the bridge deck when the reader is unavailable', async () => {
    const deck = deferred();
    const { shell } = await showView({
      read_sts2_live_deck: () => {
        throw 'Reader server not reachable: connection refused';
      },
      get_current_deck: () => deck.promise,
      import_to_moorhaven: () => null,
    });

    fireEvent.click(button());
    await flush();
    expect(note()).toBe('Live reader unavailable. Trying bridge data...');

    deck.resolve(bridge(4, 1, 3));
    await flush();
    expect(note()).toBe('Import triggered successfully.');
    expect(pills().slice(0, 2)).toEqual(['Last live deck (4)', 'Relics (1)']);
    expect(shell.callsOf('import_to_moorhaven')).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith(
      'LIVE IMPORT FAILED:',
      'Reader server not reachable: connection refused',
    );
  });

  it('announces the bridge counts before triggering the import', async () => {
    const trigger = deferred();
    await showView({
      read_sts2_live_deck: () => ({ ...LIVE, ok: false }),
      get_current_deck: () => bridge(4, 1, 3),
      import_to_moorhaven: () => trigger.promise,
    });
    fireEvent.click(button());
    await flush();
    expect(note()).toBe('Importing bridge deck (4), relics (1), and rewards (3)...');
    trigger.resolve(null);
    await flush();
    expect(note()).toBe('Import triggered successfully.');
  });

  it.each([
    ['the reader answers ok false', () => ({ ...LIVE, ok: false })],
    ['the reader answers an empty deck', () => ({ ...LIVE, deck: [], cardCount: 0 })],
    [
      'the reader fails',
      () => {
        throw 'Empty response from reader server';
      },
    ],
  ])('finds nothing when %s and no bridge deck exists', async (_, readDeck) => {
    const { shell } = await showView({
      read_sts2_live_deck: readDeck,
      get_current_deck: () => bridge(0, 0),
    });
    fireEvent.click(button());
    await flush();
    expect(note()).toBe('No deck data found.');
    expect(alert.mock.calls).toEqual([['No deck data found']]);
    expect(shell.callsOf('import_to_moorhaven')).toHaveLength(0);
    expect(pills().slice(0, 2)).toEqual(['Live import ready', 'Relics ready']);
    expect(button().disabled).toBe(false);
  });

  it('goes to the fallback when the live import call fails', async () => {
    let imports = 0;
    const { shell } = await showView({
      read_sts2_live_deck: () => LIVE,
      get_current_deck: () => null,
      import_to_moorhaven: () => {
        imports += 1;
        throw 'Failed to create site window';
      },
    });
    fireEvent.click(button());
    await flush();
    expect(imports).toBe(1);
    expect(shell.callsOf('get_current_deck')).toHaveLength(1);
    expect(note()).toBe('No deck data found.');
    expect(alert.mock.calls).toEqual([['No deck data found']]);
    // The counts of the deck that was read stay.
    expect(pills().slice(0, 2)).toEqual(['Last live deck (12)', 'Relics (3)']);
  });

  it.each([
    [
      'the fallback import fails',
      {
        get_current_deck: () => bridge(4, 2),
        import_to_moorhaven: () => {
          throw 'Reader server not reachable: connection refused';
        },
      },
      'Import failed: Reader server not reachable: connection refused',
      ['Last live deck (4)', 'Relics (2)'],
    ],
    [
      'get_current_deck fails',
      {
        get_current_deck: () => {
          throw 'Failed to read bridge state';
        },
      },
      'Import failed: Failed to read bridge state',
      ['Live import ready', 'Relics ready'],
    ],
  ])('reports when %s', async (_, commands, message, expectedPills) => {
    await showView({
      read_sts2_live_deck: () => {
        throw 'Reader server not reachable: connection refused';
      },
      ...commands,
    });
    fireEvent.click(button());
    await flush();
    expect(note()).toBe(message);
    expect(alert.mock.calls).toEqual([[message]]);
    expect(pills().slice(0, 2)).toEqual(expectedPills);
    expect(button().disabled).toBe(false);
    expect(console.error).toHaveBeenCalledWith('FINAL IMPORT ERROR:', message.slice('Import failed: '.length));
  });
});
