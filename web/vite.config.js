import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The companion website origin, shared with the native core through the
// build's TARROW_WEBSITE_ORIGIN setting.
const websiteOrigin = process.env.TARROW_WEBSITE_ORIGIN || 'https://moorhaven.app';
if (!/^https:\/\/[^/?#\s]+$/.test(websiteOrigin)) {
  throw new Error(
    `TARROW_WEBSITE_ORIGIN must be an https origin without a trailing slash, got "${websiteOrigin}"`,
  );
}

export default defineConfig({
  // Pages are served from tarrow://localhost/index.html, bundles from /assets/.
  base: '/',
  define: {
    __WEBSITE_ORIGIN__: JSON.stringify(websiteOrigin),
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  // The development server that a development build of the application
  // (TARROW_DEV_SERVER) loads both windows' pages from.
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    minify: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
    setupFiles: ['tests/setup.js'],
    restoreMocks: true,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
