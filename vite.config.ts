import { defineConfig } from "vite";
import solid from "vite-plugin-solid";
import { fileURLToPath } from "node:url";
import { iconFontSubset } from "./ui/buildtools/iconFont";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The start document and the style sheet live in assets/; files under
// assets/public/ (the page icon) are copied unchanged to the output root.
export default defineConfig({
  root: here("./assets"),
  publicDir: here("./assets/public"),
  base: "/",
  plugins: [
    solid(),
    // The icon font holds only the icons the UI names (see ui/buildtools/iconFont.ts).
    iconFontSubset({
      font: here("./node_modules/material-symbols/material-symbols-rounded.woff2"),
      sources: [here("./ui"), here("./assets")],
      outDir: here("./node_modules/.cache/velmora-icon-font"),
    }),
  ],
  server: {
    fs: { allow: [here(".")] },
  },
  build: {
    outDir: here("./build/ui-dist"),
    emptyOutDir: true,
    assetsDir: "assets",
    // Fonts are always separate files; nothing is inlined as data: URLs.
    assetsInlineLimit: 0,
    target: "es2022",
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        // The start script and style sheet, and a script (with its style
        // sheet) for each page loaded on demand.
        chunkFileNames: "assets/[name]-[hash].js",
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
