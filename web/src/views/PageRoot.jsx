import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useSignIn } from '../auth.js';
import { DEFAULT_HOTKEY, isHotkeyConfig } from '../hotkey.js';
import { logToCore } from '../log.js';
import { errorText, invoke } from '../shell.js';
import { MainView } from './MainView.jsx';
import { OverlayView } from './OverlayView.jsx';

export const GAME_POLL_MS = 2000;

const GAME_NAMES = ['Slay the Spire 2', 'League of Legends', 'Subnautica'];

/**
 * Holds what both views show and polls the games' running flags. The view is
 * chosen once from the window label: "overlay" gets the import view, any other
 * label the main view, which also loads the hotkey and runs sign-in.
 */
export function PageRoot({ label }) {
  const [isOverlay] = useState(() => label === 'overlay');
  const [isRunning, setIsRunning] = useState(false);
  const [isLolRunning, setIsLolRunning] = useState(false);
  const [isSubnauticaRunning, setIsSubnauticaRunning] = useState(false);
  const [status, setStatus] = useState('Checking for Slay the Spire 2...');
  const [hotkey, setHotkey] = useState(DEFAULT_HOTKEY);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Effects start in declaration order: the hotkey load, then sign-in's
  // (stored user, focus listeners, code poll), then the game poll.
  useEffect(() => {
    if (isOverlay) return;
    invoke('get_hotkey')
      .then((stored) => {
        if (alive.current && isHotkeyConfig(stored)) setHotkey(stored);
      })
      .catch(() => {});
  }, [isOverlay]);

  const { user, authStatus, signIn, signOut } = useSignIn(!isOverlay);

  useEffect(() => {
    const checkGames = async () => {
      try {
        const [sts2, lol, subnautica] = await Promise.all([
          invoke('is_sts2_running_cmd'),
          invoke('is_lol_running_cmd').catch(() => false),
          invoke('is_subnautica_running_cmd').catch(() => false),
        ]);
        if (!alive.current) return;
        const flags = [sts2 === true, lol === true, subnautica === true];
        setIsRunning(flags[0]);
        setIsLolRunning(flags[1]);
        setIsSubnauticaRunning(flags[2]);
        const running = GAME_NAMES.filter((_, i) => flags[i]);
        setStatus(running.length ? `${running.join(', ')} detected.` : 'No supported games detected.');
      } catch (e) {
        if (!alive.current) return;
        setIsRunning(false);
        setIsLolRunning(false);
        setIsSubnauticaRunning(false);
        setStatus(`Failed: ${errorText(e)}`);
      }
    };
    checkGames();
    const timer = setInterval(checkGames, GAME_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const changeHotkey = useCallback(async (config) => {
    try {
      await invoke('set_hotkey', { config });
      setHotkey(config);
    } catch (e) {
      await logToCore('Failed to set hotkey:', errorText(e));
    }
  }, []);

  if (isOverlay) {
    return <OverlayView isRunning={isRunning} hotkey={hotkey} />;
  }
  return (
    <MainView
      isRunning={isRunning}
      isLolRunning={isLolRunning}
      isSubnauticaRunning={isSubnauticaRunning}
      status={status}
      user={user}
      authStatus={authStatus}
      hotkey={hotkey}
      onSignIn={signIn}
      onSignOut={signOut}
      onHotkeyChange={changeHotkey}
    />
  );
}
