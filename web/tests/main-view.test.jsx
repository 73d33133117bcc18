import { act, cleanup, render, screen } from '@testing-library/preact';
import { render as renderInto } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { logToCore } from '../src/log.js';
import { startPage } from '../src/page.jsx';
import { PageRoot } from '../src/views/PageRoot.jsx';
import { installFakeShell } from './fake-shell.js';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));

const chip = (name) => screen.getByText(new RegExp(`^${name} (detected|not running)$`));
const appStatus = () => screen.getByText('App status:').parentElement.textContent;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TARROW__;
});

describe('view choice', () => {
  it.each([
    ['overlay', true],
    ['main', false],
    ['Overlay', false],
    ['', false],
  ])('label %j shows the import view: %s', async (label, overlay) => {
    installFakeShell({ label });
    const container = document.createElement('div');
    document.body.append(container);
    await act(() => startPage(container));

    expect(container.querySelector('.overlay-shell') !== null).toBe(overlay);
    expect(container.querySelector('.installer-shell') !== null).toBe(!overlay);

    await act(() => renderInto(null, container));
    container.remove();
  });

  it('starts the main window effects in order, and only the game poll in the overlay', async () => {
    const main = installFakeShell({ label: 'main' });
    const { unmount } = render(<PageRoot label="main" />);
    await flush();
    expect(main.client.invoke.mock.calls.map(([name]) => name)).toEqual([
      'get_hotkey',
      'get_latest_auth_code',
      'is_sts2_running_cmd',
      'is_lol_running_cmd',
      'is_subnautica_running_cmd',
    ]);
    unmount();

    const overlay = installFakeShell({ label: 'overlay' });
    render(<PageRoot label="overlay" />);
    await flush();
    const names = overlay.client.invoke.mock.calls.map(([name]) => name);
    expect(names).not.toContain('get_hotkey');
    expect(names).not.toContain('get_latest_auth_code');
    expect(names).toContain('is_sts2_running_cmd');
  });
});

describe('game poll', () => {
  const fail = (text) => () => {
    throw text;
  };

  it.each([
    {
      name: 'all running',
      commands: { is_sts2_running_cmd: () => true, is_lol_running_cmd: () => true, is_subnautica_running_cmd: () => true },
      status: 'Slay the Spire 2, League of Legends, Subnautica detected.',
      live: ['STS2', 'League of Legends', 'Subnautica'],
    },
    {
      name: 'none running',
      commands: {},
      status: 'No supported games detected.',
      live: [],
    },
    {
      name: 'two running',
      commands: { is_sts2_running_cmd: () => true, is_subnautica_running_cmd: () => true },
      status: 'Slay the Spire 2, Subnautica detected.',
      live: ['STS2', 'Subnautica'],
    },
    {
      name: 'lol failing',
      commands: { is_sts2_running_cmd: () => true, is_lol_running_cmd: fail('lol broke') },
      status: 'Slay the Spire 2 detected.',
      live: ['STS2'],
    },
    {
      name: 'sts2 failing',
      commands: {
        is_sts2_running_cmd: fail('Failed to read game state'),
        is_lol_running_cmd: () => true,
        is_subnautica_running_cmd: () => true,
      },
      status: 'Failed: Failed to read game state',
      live: [],
    },
  ])('$name', async ({ commands, status, live }) => {
    installFakeShell({ commands });
    render(<PageRoot label="main" />);
    expect(appStatus()).toBe('App status: Checking for Slay the Spire 2...');
    for (const game of ['STS2', 'League of Legends', 'Subnautica']) {
      expect(chip(game).className).toBe('status-chip status-chip-idle');
    }

    await flush();
    expect(appStatus()).toBe(`App status: ${status}`);
    for (const game of ['STS2', 'League of Legends', 'Subnautica']) {
      const running = live.includes(game);
      expect(chip(game).textContent).toBe(`${game} ${running ? 'detected' : 'not running'}`);
      expect(chip(game).className).toBe(
        `status-chip ${running ? 'status-chip-live' : 'status-chip-idle'}`,
      );
    }
  });

  it('polls again every 2,000 ms and a later success overwrites a failure', async () => {
    let sts2 = () => {
      throw 'reader busy';
    };
    const shell = installFakeShell({ commands: { is_sts2_running_cmd: () => sts2() } });
    render(<PageRoot label="main" />);
    await flush();
    expect(appStatus()).toBe('App status: Failed: reader busy');

    sts2 = () => true;
    await advance(1999);
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(1);
    expect(appStatus()).toBe('App status: Failed: reader busy');

    await advance(1);
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(2);
    expect(appStatus()).toBe('App status: Slay the Spire 2 detected.');
    expect(chip('STS2').className).toContain('status-chip-live');

    await advance(4000);
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(4);
  });

  it('starts each poll on time while the previous one has not answered', async () => {
    const answers = [];
    const shell = installFakeShell({
      commands: { is_sts2_running_cmd: () => new Promise((resolve) => answers.push(resolve)) },
    });
    render(<PageRoot label="main" />);
    await flush();
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(1);

    await advance(2000);
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(2);
    await advance(2000);
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(3);
    expect(appStatus()).toBe('App status: Checking for Slay the Spire 2...');

    // The first poll answers late; its answer is still shown.
    answers[0](true);
    await flush();
    expect(appStatus()).toBe('App status: Slay the Spire 2 detected.');
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(3);
  });

  it('stops polling once the page goes away', async () => {
    const shell = installFakeShell();
    const { unmount } = render(<PageRoot label="main" />);
    await flush();
    unmount();
    await advance(6000);
    expect(shell.callsOf('is_sts2_running_cmd')).toHaveLength(1);
  });
});

describe('main view', () => {
  it('shows the setup texts, steps and features', async () => {
    installFakeShell();
    render(<PageRoot label="main" />);
    await flush();

    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Tarrow Setup');
    expect(screen.getByText('MoorHaven').className).toBe('installer-badge');
    expect(
      screen.getByText(
        'Tarrow runs separately from the game. Use the hotkey anytime during a run to import your current deck, relics, and reward cards. For League of Legends and Subnautica, the hotkey opens the matching MoorHaven tool instantly.',
      ),
    ).toBeTruthy();
    expect(
      [...document.querySelectorAll('.step-row')].map((row) => row.textContent),
    ).toEqual([
      '1Open TarrowRun Tarrow from desktop or Start menu.',
      '2Launch a supported gameStart STS2, League of Legends, or Subnautica like usual.',
      '3Press hotkey in-gameJump to the matching MoorHaven tool for your game instantly.',
    ]);
    expect([...document.querySelectorAll('.feature-item')].map((f) => f.textContent)).toEqual([
      'STS2 deck, relic, and reward import',
      'League of Legends quick launch',
      'Subnautica quick launch',
      'Customizable hotkey',
    ]);
    expect(document.querySelector('.muted-text').textContent).toBe(
      "One key press → jump straight to the right MoorHaven tool for the game you're playing.",
    );
    expect(document.querySelectorAll('.installer-section')).toHaveLength(5);
    expect(document.querySelectorAll('.installer-divider')).toHaveLength(4);
  });

  it.each([
    [{ email: 'ada@example.com', id: 'user_1' }, 'Signed in as ada@example.com', 'Sign out'],
    [{ email: null, id: 'user_2' }, 'Signed in as user_2', 'Sign out'],
    [null, 'Not signed in', 'Sign in with MoorHaven'],
  ])('account section for stored user %j', async (user, text, button) => {
    if (user) localStorage.setItem('tarrow_user', JSON.stringify(user));
    installFakeShell();
    render(<PageRoot label="main" />);
    await flush();
    expect(screen.getByText('Status:').parentElement.textContent).toBe(`Status: ${text}`);
    const action = screen.getByRole('button', { name: button });
    expect(action.getAttribute('type')).toBe('button');
    expect(action.className).toBe('overlay-button');
  });
});

describe('logToCore', () => {
  it('joins the values as text and JSON into one debug_log message', async () => {
    const shell = installFakeShell();
    const circular = { name: 'loop' };
    circular.self = circular;
    await logToCore('Status:', 200, null, { ok: true, list: [1] }, undefined, circular, 'end');
    expect(shell.callsOf('debug_log')).toEqual([
      { message: 'Status: 200 null {\n  "ok": true,\n  "list": [\n    1\n  ]\n}  [object Object] end' },
    ]);
  });

  it('writes to the console when debug_log fails', async () => {
    installFakeShell({
      commands: {
        debug_log: () => {
          throw 'Command debug_log not found';
        },
      },
    });
    const console = vi.spyOn(globalThis.console, 'log').mockImplementation(() => {});
    const value = { id: 1 };
    await expect(logToCore('Polling error:', value)).resolves.toBeUndefined();
    expect(console).toHaveBeenCalledWith('Polling error:', value);
  });
});
