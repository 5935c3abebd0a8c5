import { svelte } from '@sveltejs/vite-plugin-svelte';
import { copyFileSync, mkdirSync } from 'node:fs';
import { defineConfig } from 'vite';

// The font's licence travels with the font.
const fontLicence = {
  name: 'font-licence',
  closeBundle() {
    mkdirSync('dist/licenses', { recursive: true });
    copyFileSync('node_modules/@fontsource-variable/nunito-sans/LICENSE', 'dist/licenses/nunito-sans-OFL.txt');
  },
};

export default defineConfig({
  plugins: [svelte(), fontLicence],
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022', assetsInlineLimit: 0, reportCompressedSize: false },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
});
