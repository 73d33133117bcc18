import { userName } from '../auth.js';
import { HotkeyRecorder } from './HotkeyRecorder.jsx';

const STEPS = [
  ['1', 'Open Tarrow', 'Run Tarrow from desktop or Start menu.'],
  ['2', 'Launch a supported game', 'Start STS2, League of Legends, or Subnautica like usual.'],
  ['3', 'Press hotkey in-game', 'Jump to the matching MoorHaven tool for your game instantly.'],
];

const FEATURES = [
  'STS2 deck, relic, and reward import',
  'League of Legends quick launch',
  'Subnautica quick launch',
  'Customizable hotkey',
];

function GameChip({ live, name }) {
  return (
    <span class={`status-chip ${live ? 'status-chip-live' : 'status-chip-idle'}`}>
      {live ? `${name} detected` : `${name} not running`}
    </span>
  );
}

const Divider = () => <div class="installer-divider" />;

/** The setup and status view of the main window. */
export function MainView({
  isRunning,
  isLolRunning,
  isSubnauticaRunning,
  status,
  user,
  authStatus,
  hotkey,
  onSignIn,
  onSignOut,
  onHotkeyChange,
}) {
  return (
    <div class="installer-shell">
      <div class="installer-window">
        <header class="installer-hero">
          <div class="installer-badge">MoorHaven</div>
          <h1>Tarrow Setup</h1>
          <p class="installer-subtext">
            Desktop app for Slay the Spire 2, League of Legends, and Subnautica.
          </p>
        </header>

        <div class="installer-layout">
          <main class="installer-main-card">
            <section class="installer-section">
              <h2>Setup complete</h2>
              <p>
                Tarrow runs separately from the game. Use the hotkey anytime during a run to import
                your current deck, relics, and reward cards. For League of Legends and Subnautica,
                the hotkey opens the matching MoorHaven tool instantly.
              </p>
            </section>
            <Divider />
            <section class="installer-section">
              <h3>How it works</h3>
              <div class="steps-list">
                {STEPS.map(([number, title, text]) => (
                  <div class="step-row" key={number}>
                    <div class="step-number">{number}</div>
                    <div>
                      <strong>{title}</strong>
                      <p>{text}</p>
                    </div>
                  </div>
                ))}
              </div>
            </section>
            <Divider />
            <section class="installer-section">
              <h3>Game detection</h3>
              <div class="chip-column">
                <GameChip live={isRunning} name="STS2" />
                <GameChip live={isLolRunning} name="League of Legends" />
                <GameChip live={isSubnauticaRunning} name="Subnautica" />
              </div>
            </section>
            <Divider />
            <section class="installer-section">
              <h3>Hotkey</h3>
              <HotkeyRecorder hotkey={hotkey} onChange={onHotkeyChange} />
            </section>
            <Divider />
            <section class="installer-section">
              <h3>Account</h3>
              <div class="status-box">
                <strong>Status:</strong> {user ? `Signed in as ${userName(user)}` : 'Not signed in'}
              </div>
              <div class="account-actions">
                {user ? (
                  <>
                    <button type="button" class="overlay-button" onClick={onSignOut}>
                      Sign out
                    </button>
                    <div class="overlay-note">
                      This only signs you out of Tarrow locally. Your website session stays signed
                      in.
                    </div>
                  </>
                ) : (
                  <>
                    <button type="button" class="overlay-button" onClick={onSignIn}>
                      Sign in with MoorHaven
                    </button>
                    <div class="overlay-note">
                      This opens your real browser for Google / Clerk sign-in, then returns to
                      Tarrow.
                    </div>
                  </>
                )}
              </div>
            </section>

            <div class="status-box">
              <strong>App status:</strong> {status}
            </div>
            <div class="status-box">
              <strong>Auth status:</strong> {authStatus}
            </div>
          </main>

          <aside class="installer-side-card">
            <section class="side-card-section">
              <h3>Included</h3>
              <div class="feature-list">
                {FEATURES.map((feature) => (
                  <div class="feature-item" key={feature}>
                    {feature}
                  </div>
                ))}
              </div>
            </section>
            <section class="side-card-section">
              <h3>Goal</h3>
              <p class="muted-text">
                One key press → jump straight to the right MoorHaven tool for the game you're
                playing.
              </p>
            </section>
          </aside>
        </div>
      </div>
    </div>
  );
}
