import { defineConfig } from 'vite';

// The API serves dist/ from memory: index.html with no-cache and the
// content-hashed files under assets/ as immutable, so every file except
// index.html must carry a hash in its name.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    // `npm run dev` against a local API (scripts/run-local.sh).
    proxy: Object.fromEntries(
      ['/v1', '/version'].map((p) => [p, { target: process.env.SELVARINTH_API ?? 'http://127.0.0.1:8080', changeOrigin: false }]),
    ),
  },
});
