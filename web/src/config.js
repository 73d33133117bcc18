/* global __WEBSITE_ORIGIN__ */

/** The companion website origin, e.g. "https://moorhaven.app" (no trailing slash). */
export const WEBSITE_ORIGIN = __WEBSITE_ORIGIN__;

/** The bridge's sign-in callback, where the browser returns after sign-in. */
export const AUTH_CALLBACK_URL = 'http://127.0.0.1:48721/auth/callback';
