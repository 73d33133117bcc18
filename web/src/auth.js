import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { AUTH_CALLBACK_URL, WEBSITE_ORIGIN } from './config.js';
import { logToCore } from './log.js';
import { errorText, invoke, listen, openUrl } from './shell.js';

export const USER_STORAGE_KEY = 'tarrow_user';
export const AUTH_POLL_MS = 500;
export const AUTH_POLL_ATTEMPTS = 10;
export const AUTH_SUCCESS_EVENT = 'auth-success';

export const SIGN_IN_URL =
  `${WEBSITE_ORIGIN}/sign-in` +
  `?redirect_url=${encodeURIComponent('/tools/sts2/reward-card-helper?tarrow_app=1')}` +
  `&tarrow_app=1` +
  `&app_callback=${encodeURIComponent(AUTH_CALLBACK_URL)}`;

export const EXCHANGE_URL = `${WEBSITE_ORIGIN}/api/auth/tarrow/exchange`;

// Nothing logged here may carry a sign-in code, an exchange reply or user data.

/** A reply value counts when it is neither missing, null, false, zero nor empty text. */
export function isPresent(value) {
  return Boolean(value);
}

/** The user kept in local storage, or null. */
export function readStoredUser() {
  let text;
  try {
    text = window.localStorage.getItem(USER_STORAGE_KEY);
  } catch {
    return null;
  }
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** How the page names a user: the e-mail address, else the id. */
export function userName(user) {
  const name = user.email ?? user.id;
  return name === undefined || name === null ? '' : String(name);
}

/**
 * The page's sign-in state. Every window refreshes the stored user once; the
 * main window (`isMainWindow`) also refreshes it on focus and visibility
 * changes and polls the core for a sign-in code after it loads.
 */
export function useSignIn(isMainWindow) {
  const [user, setUser] = useState(null);
  const [authStatus, setAuthStatus] = useState('Waiting for sign-in...');
  // A ref, not state: it must be set before the exchange's first await.
  const lastCode = useRef(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const refreshUser = useCallback(() => {
    const stored = readStoredUser();
    if (isPresent(stored)) {
      setUser(stored);
      setAuthStatus(`Signed in as ${userName(stored)}`);
    } else {
      setUser(null);
      setAuthStatus('Not signed in.');
    }
  }, []);

  const processAuthCode = useCallback(
    async (code) => {
      if (!code) {
        await logToCore('No auth code provided to processAuthCode');
        return;
      }
      if (code === lastCode.current) {
        await logToCore('Skipping duplicate auth code:');
        return;
      }
      lastCode.current = code;
      setAuthStatus('Received login code. Finishing sign-in...');
      await logToCore('Processing auth code:');
      try {
        const response = await fetch(EXCHANGE_URL, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ code }),
          credentials: 'omit',
        });
        await logToCore('Tarrow exchange status:', response.status, response.statusText);
        const text = await response.text();
        await logToCore('Tarrow exchange raw response:');
        let reply = null;
        try {
          reply = JSON.parse(text);
        } catch {
          await logToCore('Failed parsing exchange JSON:');
        }
        await logToCore('Tarrow exchange parsed response:');

        if (response.status < 200 || response.status > 299) {
          const error = reply?.error;
          setAuthStatus(
            isPresent(error) ? String(error) : `Exchange failed with status ${response.status}`,
          );
          await logToCore('Tarrow auth exchange failed:');
          return;
        }
        if (isPresent(reply?.user)) {
          window.localStorage.setItem(USER_STORAGE_KEY, JSON.stringify(reply.user));
          refreshUser();
          await logToCore('Tarrow signed in:');
          return;
        }
        setAuthStatus('Sign-in finished, but no user was returned.');
        await logToCore('Tarrow exchange returned no user:');
      } catch (e) {
        const message = `Auth failed: ${errorText(e)}`;
        setAuthStatus(message);
        await logToCore(message);
      }
    },
    [refreshUser],
  );

  const signIn = useCallback(async () => {
    setAuthStatus('Opening browser for sign-in...');
    await logToCore('Opening Tarrow sign-in URL:', SIGN_IN_URL);
    try {
      await openUrl(SIGN_IN_URL);
    } catch (e) {
      const message = `Failed to open sign-in: ${errorText(e)}`;
      setAuthStatus(message);
      await logToCore(message);
    }
  }, []);

  const signOut = useCallback(async () => {
    try {
      window.localStorage.removeItem(USER_STORAGE_KEY);
    } catch {
      // Storage refused: the user is forgotten in memory all the same.
    }
    setUser(null);
    setAuthStatus('Signed out locally.');
    lastCode.current = null;
    await logToCore('Tarrow user signed out locally');
  }, []);

  useEffect(() => {
    refreshUser();
  }, [refreshUser]);

  useEffect(() => {
    if (!isMainWindow) return undefined;
    window.addEventListener('focus', refreshUser);
    document.addEventListener('visibilitychange', refreshUser);
    return () => {
      window.removeEventListener('focus', refreshUser);
      document.removeEventListener('visibilitychange', refreshUser);
    };
  }, [isMainWindow, refreshUser]);

  // The core announces each code that the browser brings back, however long
  // after the page's load that happens.
  useEffect(() => {
    if (!isMainWindow) return undefined;
    let unlisten = null;
    let gone = false;
    listen(AUTH_SUCCESS_EVENT, (event) => {
      if (alive.current) processAuthCode(event?.payload?.code);
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (e) => logToCore('Auth event subscription failed:', errorText(e)),
    );
    return () => {
      gone = true;
      if (unlisten) unlisten();
    };
  }, [isMainWindow, processAuthCode]);

  // The bridge also keeps the code, for a page that was not there to hear of
  // it; ask for it a few times after the page loads.
  useEffect(() => {
    if (!isMainWindow) return undefined;
    let timer = null;
    let attempts = 0;
    const attempt = async () => {
      timer = null;
      if (!alive.current) return;
      try {
        const code = await invoke('get_latest_auth_code');
        if (code) {
          await logToCore('Polled auth code:');
          await processAuthCode(code);
          return;
        }
      } catch (e) {
        await logToCore('Polling error:', errorText(e));
      }
      attempts += 1;
      if (attempts < AUTH_POLL_ATTEMPTS && alive.current) {
        timer = setTimeout(attempt, AUTH_POLL_MS);
      }
    };
    attempt();
    return () => {
      if (timer !== null) clearTimeout(timer);
    };
  }, [isMainWindow, processAuthCode]);

  return { user, authStatus, refreshUser, processAuthCode, signIn, signOut };
}
