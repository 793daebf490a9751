// Bundles the page for the browser tests: page.js and its CSS into dist/.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';

mkdirSync('dist', { recursive: true });
await build({
  entryPoints: ['src/page.js'],
  bundle: true,
  outfile: 'dist/page.js',
  format: 'iife',
  minify: true,
  sourcemap: false,
  define: { 'process.env.NODE_ENV': '"production"', global: 'window' },
  loader: {
    '.woff': 'dataurl', '.woff2': 'dataurl', '.ttf': 'dataurl', '.eot': 'dataurl',
    '.svg': 'dataurl', '.png': 'dataurl', '.gif': 'dataurl',
  },
  // some packages read webpack's public path
  banner: { js: 'var __webpack_public_path__ = "";' },
  logLevel: 'warning',
});
copyFileSync('src/index.html', 'dist/index.html');
