import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { formatHotkey } from '../hotkey.js';
import { errorText, invoke, listen } from '../shell.js';

const count = (list) => (Array.isArray(list) ? list.length : 0);

/** The import view of the overlay window. */
export function OverlayView({ isRunning, hotkey }) {
  const [payload, setPayload] = useState(null);
  const [busy, setBusy] = useState(false);
  const [importStatus, setImportStatus] = useState('Waiting for import...');
  const [lastDeckCount, setLastDeckCount] = useState(null);
  const [lastRelicCount, setLastRelicCount] = useState(null);
  const busyRef = useRef(false);

  useEffect(() => {
    let alive = true;
    let unlisten = null;
    invoke('get_latest_payload')
      .then((latest) => {
        if (alive && latest != null) setPayload(latest);
      })
      .catch(() => {});
    listen('bridge-payload-updated', (event) => {
      if (alive && event && event.payload != null) setPayload(event.payload);
    })
      .then((stop) => {
        if (alive) unlisten = stop;
        else stop();
      })
      .catch(() => {});
    return () => {
      alive = false;
      if (unlisten) unlisten();
    };
  }, []);

  const importDeck = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setImportStatus('Reading live deck...');

    let imported = false;
    try {
      const live = await invoke('read_sts2_live_deck');
      console.log('LIVE IMPORT RESULT:', live);
      console.log('REWARD CARDS:', live?.rewardCards);
      if (live && live.ok === true && count(live.deck) > 0) {
        setLastDeckCount(live.cardCount);
        setLastRelicCount(live.relicCount);
        setImportStatus(
          `Importing live deck (${live.cardCount}), relics (${live.relicCount}), and rewards (${count(live.rewardCards)})...`,
        );
        await invoke('import_to_moorhaven');
        setImportStatus('Import triggered successfully.');
        imported = true;
      }
    } catch (e) {
      console.error('LIVE IMPORT FAILED:', e);
    }

    if (!imported) {
      setImportStatus('Live reader unavailable. Trying bridge data...');
      try {
        const deck = await invoke('get_current_deck');
        if (!deck || count(deck.selectedCards) === 0) {
          setImportStatus('No deck data found.');
          window.alert('No deck data found');
        } else {
          const cards = count(deck.selectedCards);
          const relics = count(deck.selectedRelics);
          setLastDeckCount(cards);
          setLastRelicCount(relics);
          setImportStatus(
            `Importing bridge deck (${cards}), relics (${relics}), and rewards (${count(deck.rewardChoices)})...`,
          );
          await invoke('import_to_moorhaven');
          setImportStatus('Import triggered successfully.');
        }
      } catch (e) {
        console.error('FINAL IMPORT ERROR:', e);
        const message = `Import failed: ${errorText(e)}`;
        setImportStatus(message);
        window.alert(message);
      }
    }

    busyRef.current = false;
    setBusy(false);
  }, []);

  const hotkeyText = formatHotkey(hotkey);
  const hasBridgeDeck = payload != null && count(payload.selectedCards) > 0;

  let deckPill = 'Live import ready';
  if (lastDeckCount != null) deckPill = `Last live deck (${lastDeckCount})`;
  else if (hasBridgeDeck) deckPill = `Bridge deck (${count(payload.selectedCards)})`;

  let relicPill = 'Relics ready';
  if (lastRelicCount != null) relicPill = `Relics (${lastRelicCount})`;
  else if (hasBridgeDeck) relicPill = `Bridge relics (${count(payload.selectedRelics)})`;

  return (
    <div class="overlay-shell">
      <div class="overlay-card">
        <div class="overlay-header">
          <div>
            <p class="overlay-eyebrow">MOORHAVEN</p>
            <h2>Tarrow Overlay</h2>
          </div>
        </div>

        {isRunning ? (
          <>
            <p class="overlay-text">
              {hasBridgeDeck ? 'Deck data detected — ready.' : 'STS2 detected — import is available.'}
            </p>
            <div class="overlay-pill-row">
              <span class="overlay-pill">{deckPill}</span>
              <span class="overlay-pill">{relicPill}</span>
              <span class="overlay-pill">{hotkeyText}</span>
            </div>
            <button type="button" class="overlay-button" disabled={busy} onClick={importDeck}>
              {busy ? 'Loading...' : 'Import to MoorHaven'}
            </button>
            <div class="overlay-note">{importStatus}</div>
          </>
        ) : (
          <>
            <p class="overlay-text">Slay the Spire 2 is not running.</p>
            <div class="overlay-note">
              Launch STS2, then press <strong>{hotkeyText}</strong>.
            </div>
          </>
        )}
      </div>
    </div>
  );
}
