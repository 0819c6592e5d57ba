// Builds the web UI into static files that the binary embeds; Vitest runs the
// unit tests under Node. TSX is compiled by esbuild with the automatic JSX runtime.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  // ASCII output (other characters as escapes) lets the web view keep the script's source at
  // one byte a character instead of two.
  esbuild: { jsx: 'automatic', charset: 'ascii' },
  build: {
    // WebKitGTK 4.1 on Debian 12 and current Chromium.
    target: 'es2020',
    // Every file lands in the binary, so skip source maps and the public copy step.
    sourcemap: false,
    copyPublicDir: false,
    rollupOptions: {
      // React libraries mark their modules "use client" for server rendering, which a
      // plain bundle ignores; the warning about it says nothing here.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
    // Eight builds share two cores; a screen test that takes a second alone can take ten.
    testTimeout: 20000,
  },
});
