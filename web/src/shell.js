// The page's only way to the core: the client that the native shell injects
// as window.__TARROW__. It is looked up on every call, so tests can install a
// fake client at any time.

const MISSING = 'The Tarrow shell is not available';

function client() {
  return typeof window !== 'undefined' ? window.__TARROW__ : undefined;
}

/** The label of this page's own window ("main", "overlay"), or "" outside the app. */
export function windowLabel() {
  const c = client();
  return c && typeof c.label === 'string' ? c.label : '';
}

/** Runs a core command; resolves with its result, rejects with its failure text. */
export function invoke(command, args = {}) {
  const c = client();
  if (!c) return Promise.reject(MISSING);
  return c.invoke(command, args);
}

/** Subscribes to a core event; resolves with the function that ends the subscription. */
export function listen(event, handler) {
  const c = client();
  if (!c) return Promise.reject(MISSING);
  return c.listen(event, handler);
}

/** Opens a URL in the system browser. */
export function openUrl(url) {
  const c = client();
  if (!c) return Promise.reject(MISSING);
  return c.openUrl(url);
}

/** The text of a failure value: the core's failures are plain strings already. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
