import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    dir: fileURLToPath(new URL('../tests/webui', import.meta.url)),
    environment: 'node',
    testTimeout: 15000,
  },
  server: { fs: { allow: ['..'] } },
});
