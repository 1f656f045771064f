import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from 'tailwindcss'
import autoprefixer from 'autoprefixer'
import { readFileSync } from 'node:fs'

// The version's only source; the program's build reads the same file.
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string }

// The page runs inside Qt WebEngine 6.4, whose engine is Chromium 102, and is
// served from the program's own scheme, so every asset path stays relative.
export default defineConfig({
  base: './',
  define: { __APP_VERSION__: JSON.stringify(version) },
  plugins: [vue()],
  css: {
    postcss: {
      plugins: [
        tailwindcss({
          content: ['./index.html', './src/**/*.{vue,ts}'],
          theme: { extend: {} },
          plugins: [],
        }),
        autoprefixer({ overrideBrowserslist: ['chrome 102'] }),
      ],
    },
  },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  server: { port: 1420, strictPort: true },
})
