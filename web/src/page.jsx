import { render } from 'preact';
import { windowLabel } from './shell.js';
import { PageRoot } from './views/PageRoot.jsx';

/** Reads this window's label once and renders the page into `container`. */
export function startPage(container) {
  const label = windowLabel();
  render(<PageRoot label={label} />, container);
}
