import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EXCHANGE_URL, SIGN_IN_URL, useSignIn } from '../src/auth.js';
import { WEBSITE_ORIGIN } from '../src/config.js';
import { PageRoot } from '../src/views/PageRoot.jsx';
import { installFakeShell } from './fake-shell.js';

const CODE = 'sc_7f3a9d21';
const EMAIL = 'ada@example.com';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const authStatus = () => screen.getByText('Auth status:').parentElement.textContent;

function reply(status, body, statusText = '') {
  return { status, statusText, text: async () => body };
}

/** A core that hands out one sign-in code on the first poll, then null. */
function codeOnce(code) {
  let pending = code;
  return () => {
    const value = pending;
    pending = null;
    return value;
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__TARROW__;
});

describe('sign-in link', () => {
  it('points at the website sign-in page with the return page and the bridge callback', () => {
    const url = new URL(SIGN_IN_URL);
    expect(url.origin).toBe(WEBSITE_ORIGIN);
    expect(SIGN_IN_URL.slice(WEBSITE_ORIGIN.length)).toBe(
      '/sign-in?redirect_url=%2Ftools%2Fsts2%2Freward-card-helper%3Ftarrow_app%3D1&tarrow_app=1&app_callback=http%3A%2F%2F127.0.0.1%3A48721%2Fauth%2Fcallback',
    );
  });

  it('opens the link in the browser and logs it', async () => {
    const shell = installFakeShell();
    render(<PageRoot label="main" />);
    await flush();
    expect(authStatus()).toBe('Auth status: Not signed in.');

    fireEvent.click(screen.getByRole('button', { name: 'Sign in with MoorHaven' }));
    expect(authStatus()).toBe('Auth status: Opening browser for sign-in...');
    await flush();
    expect(shell.client.openUrl.mock.calls).toEqual([[SIGN_IN_URL]]);
    expect(shell.logs()).toEqual([`Opening Tarrow sign-in URL: ${SIGN_IN_URL}`]);

    // Coming back to the window replaces the progress text.
    fireEvent.focus(window);
    expect(authStatus()).toBe('Auth status: Not signed in.');
  });

  it('reports an opener failure in the status and the log', async () => {
    const shell = installFakeShell();
    shell.client.openUrl.mockRejectedValue('Not allowed to open URL');
    render(<PageRoot label="main" />);
    await flush();

    fireEvent.click(screen.getByRole('button', { name: 'Sign in with MoorHaven' }));
    await flush();
    expect(authStatus()).toBe('Auth status: Failed to open sign-in: Not allowed to open URL');
    expect(shell.logs()).toContain('Failed to open sign-in: Not allowed to open URL');
  });
});

describe('stored user', () => {
  it.each([
    ['an e-mail', JSON.stringify({ email: EMAIL, id: 'u1' }), `Signed in as ${EMAIL}`],
    ['only an id', JSON.stringify({ id: 'u1' }), 'Signed in as u1'],
    ['text that is not JSON', '{oops', 'Not signed in.'],
    ['nothing', null, 'Not signed in.'],
  ])('with %s reads "%s"', async (_, stored, text) => {
    if (stored !== null) localStorage.setItem('tarrow_user', stored);
    installFakeShell();
    render(<PageRoot label="main" />);
    expect(authStatus()).toBe(`Auth status: ${text}`);
  });

  it('is read again when the window gains focus or changes visibility', async () => {
    installFakeShell();
    render(<PageRoot label="main" />);
    await flush();
    expect(screen.getByText('Status:').parentElement.textContent).toBe('Status: Not signed in');

    localStorage.setItem('tarrow_user', JSON.stringify({ email: EMAIL }));
    fireEvent(document, new Event('visibilitychange'));
    expect(authStatus()).toBe(`Auth status: Signed in as ${EMAIL}`);

    localStorage.removeItem('tarrow_user');
    fireEvent.focus(window);
    expect(authStatus()).toBe('Auth status: Not signed in.');
  });

  it('signs out locally', async () => {
    localStorage.setItem('tarrow_user', JSON.stringify({ email: EMAIL }));
    const shell = installFakeShell();
    render(<PageRoot label="main" />);
    await flush();

    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await flush();
    expect(localStorage.getItem('tarrow_user')).toBeNull();
    expect(authStatus()).toBe('Auth status: Signed out locally.');
    expect(screen.getByRole('button', { name: 'Sign in with MoorHaven' })).toBeTruthy();
    expect(shell.logs()).toEqual(['Tarrow user signed out locally']);
  });
});

describe('code exchange', () => {
  const START = ['Polled auth code:', 'Processing auth code:'];

  it.each([
    {
      name: '200 with a user',
      answer: reply(200, JSON.stringify({ user: { id: 'u1', email: EMAIL } }), 'OK'),
      status: `Signed in as ${EMAIL}`,
      stored: JSON.stringify({ id: 'u1', email: EMAIL }),
      logs: ['Tarrow exchange status: 200 OK', 'Tarrow exchange raw response:', 'Tarrow exchange parsed response:', 'Tarrow signed in:'],
    },
    {
      name: '401 with an error',
      answer: reply(401, JSON.stringify({ error: 'Code expired' }), 'Unauthorized'),
      status: 'Code expired',
      stored: null,
      logs: ['Tarrow exchange status: 401 Unauthorized', 'Tarrow exchange raw response:', 'Tarrow exchange parsed response:', 'Tarrow auth exchange failed:'],
    },
    {
      name: '500 that is not JSON',
      answer: reply(500, `<html>${EMAIL}</html>`, 'Internal Server Error'),
      status: 'Exchange failed with status 500',
      stored: null,
      logs: ['Tarrow exchange status: 500 Internal Server Error', 'Tarrow exchange raw response:', 'Failed parsing exchange JSON:', 'Tarrow exchange parsed response:', 'Tarrow auth exchange failed:'],
    },
    {
      name: '200 without a user',
      answer: reply(200, JSON.stringify({ user: null, email: EMAIL }), 'OK'),
      status: 'Sign-in finished, but no user was returned.',
      stored: null,
      logs: ['Tarrow exchange status: 200 OK', 'Tarrow exchange raw response:', 'Tarrow exchange parsed response:', 'Tarrow exchange returned no user:'],
    },
    {
      name: 'no connection',
      answer: new TypeError('Failed to fetch'),
      status: 'Auth failed: Failed to fetch',
      stored: null,
      logs: ['Auth failed: Failed to fetch'],
    },
  ])('$name', async ({ answer, status, stored, logs }) => {
    const fetch = vi.fn(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    vi.stubGlobal('fetch', fetch);
    const shell = installFakeShell({ commands: { get_latest_auth_code: codeOnce(CODE) } });
    render(<PageRoot label="main" />);
    await flush();

    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(EXCHANGE_URL);
    expect(url).toBe(`${WEBSITE_ORIGIN}/api/auth/tarrow/exchange`);
    expect(init).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code: CODE }),
    });

    expect(authStatus()).toBe(`Auth status: ${status}`);
    expect(localStorage.getItem('tarrow_user')).toBe(stored);
    expect(shell.logs()).toEqual([...START, ...logs]);
    for (const line of shell.logs()) {
      expect(line).not.toContain(CODE);
      expect(line).not.toContain(EMAIL);
      expect(line).not.toContain('u1');
    }

    // A code ends the poll.
    await advance(10_000);
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(1);
  });

  it('shows the progress text while the exchange waits', async () => {
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    installFakeShell({ commands: { get_latest_auth_code: codeOnce(CODE) } });
    render(<PageRoot label="main" />);
    await flush();
    expect(authStatus()).toBe('Auth status: Received login code. Finishing sign-in...');
  });

  it('skips a repeated code until the user signs out', async () => {
    const fetch = vi.fn(async () => reply(200, JSON.stringify({ user: { email: EMAIL } }), 'OK'));
    vi.stubGlobal('fetch', fetch);
    const shell = installFakeShell();
    const { result } = renderHook(() => useSignIn(true));
    await flush();

    await act(() => result.current.processAuthCode(CODE));
    await act(() => result.current.processAuthCode(CODE));
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(shell.logs().at(-1)).toBe('Skipping duplicate auth code:');

    await act(() => result.current.processAuthCode(''));
    expect(shell.logs().at(-1)).toBe('No auth code provided to processAuthCode');
    expect(fetch).toHaveBeenCalledTimes(1);

    await act(() => result.current.signOut());
    await act(() => result.current.processAuthCode(CODE));
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(result.current.authStatus).toBe(`Signed in as ${EMAIL}`);
  });
});

describe('code poll', () => {
  it('asks ten times, 500 ms apart, then ends quietly', async () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    const shell = installFakeShell();
    render(<PageRoot label="main" />);
    await flush();
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(1);

    await advance(499);
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(1);
    await advance(1);
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(2);

    await advance(20_000);
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(10);
    expect(shell.logs()).toEqual([]);
    expect(fetch).not.toHaveBeenCalled();
    expect(authStatus()).toBe('Auth status: Not signed in.');
  });

  it('logs a failed attempt and goes on to the next', async () => {
    let calls = 0;
    vi.stubGlobal('fetch', vi.fn(async () => reply(200, JSON.stringify({ user: { id: 'u9' } }), 'OK')));
    const shell = installFakeShell({
      commands: {
        get_latest_auth_code: () => {
          calls += 1;
          if (calls === 1) throw 'Failed to read auth code state';
          return calls === 3 ? CODE : null;
        },
      },
    });
    render(<PageRoot label="main" />);
    await flush();
    expect(shell.logs()).toEqual(['Polling error: Failed to read auth code state']);
    expect(authStatus()).toBe('Auth status: Not signed in.');

    await advance(1000);
    expect(calls).toBe(3);
    expect(authStatus()).toBe('Auth status: Signed in as u9');
  });

  it('stops when the page goes away', async () => {
    const shell = installFakeShell();
    const { unmount } = render(<PageRoot label="main" />);
    await flush();
    unmount();
    await advance(10_000);
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(1);
  });
});

describe('the core announcing a code', () => {
  it('exchanges a code announced long after the polls ended, once', async () => {
    const fetch = vi.fn(async () => reply(200, JSON.stringify({ user: { email: EMAIL } }), 'OK'));
    vi.stubGlobal('fetch', fetch);
    const shell = installFakeShell();
    render(<PageRoot label="main" />);
    await flush();
    await advance(30_000);
    expect(shell.callsOf('get_latest_auth_code')).toHaveLength(10);
    expect(shell.listenerCount('auth-success')).toBe(1);

    await act(() => shell.emit('auth-success', { code: CODE }));
    await flush();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch.mock.calls[0][1].body).toBe(JSON.stringify({ code: CODE }));
    expect(authStatus()).toBe(`Auth status: Signed in as ${EMAIL}`);

    // The same code again (a poll that found it as well) is not sent twice.
    await act(() => shell.emit('auth-success', { code: CODE }));
    await flush();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(shell.logs()).toContain('Skipping duplicate auth code:');
  });

  it('is heard in the main window only, and no longer once the page is gone', async () => {
    const overlay = installFakeShell({ label: 'overlay' });
    const first = render(<PageRoot label="overlay" />);
    await flush();
    expect(overlay.listenerCount('auth-success')).toBe(0);
    first.unmount();

    const main = installFakeShell();
    const { unmount } = render(<PageRoot label="main" />);
    await flush();
    expect(main.listenerCount('auth-success')).toBe(1);
    unmount();
    expect(main.listenerCount('auth-success')).toBe(0);
  });

  it('logs a subscription that fails and keeps polling', async () => {
    const shell = installFakeShell({ commands: { get_latest_auth_code: codeOnce(CODE) } });
    shell.client.listen.mockImplementation(async () => {
      throw 'Command event|listen not allowed';
    });
    vi.stubGlobal('fetch', vi.fn(async () => reply(200, JSON.stringify({ user: { id: 'u9' } }), 'OK')));
    render(<PageRoot label="main" />);
    await flush();
    expect(shell.logs()).toContain('Auth event subscription failed: Command event|listen not allowed');
    expect(authStatus()).toBe('Auth status: Signed in as u9');
  });
});
