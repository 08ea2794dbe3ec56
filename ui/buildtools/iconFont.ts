// Build step: the icon font (rounded Material Symbols, several megabytes with
// every icon) is cut down to the icons the UI names before it is bundled.
//
// Every lower-case word in the UI's sources (scripts, style sheets, the start
// document) that is an icon name of the font is kept, so an icon written out
// anywhere — an Icon name, a table of names, text in a span with the "icon"
// class — is in the font. A name put together at run time from pieces is not
// seen: write icon names out whole.
//
// Needs Python 3 with fontTools and Brotli (Debian: python3-fonttools).
// VELMORA_FULL_ICON_FONT=1 bundles the whole font instead.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.join(here, "subset_icon_font.py");
const FONT_FILE = "material-symbols-rounded.woff2";

export interface IconFontOptions {
  /** The full font. */
  font: string;
  /** Folders whose sources name icons. */
  sources: string[];
  /** Where the cut font is written. */
  outDir: string;
}

const SOURCE = /\.(ts|tsx|css|html)$/;

function* sourceFiles(dir: string): Generator<string> {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      // Skips this build tool itself and stray build output folders.
      if (entry.name !== "node_modules" && !entry.name.startsWith("build")) yield* sourceFiles(p);
    } else if (SOURCE.test(entry.name) && !entry.name.endsWith(".test.ts")) {
      yield p;
    }
  }
}

export function sourceWords(dirs: string[]): Set<string> {
  const words = new Set<string>();
  for (const dir of dirs) {
    for (const file of sourceFiles(dir)) {
      for (const m of fs.readFileSync(file, "utf8").matchAll(/[a-z][a-z0-9_]*/g)) words.add(m[0]);
    }
  }
  return words;
}

/** Debian's own interpreter first: that is where the apt package installs fontTools. */
function python(): string {
  for (const candidate of ["/usr/bin/python3", "python3"]) {
    const r = spawnSync(candidate, ["-c", "import fontTools.subset, brotli"], { stdio: "ignore" });
    if (r.status === 0) return candidate;
  }
  throw new Error(
    "the icon font cannot be cut down: Python 3 with fontTools and Brotli is missing " +
      "(apt-get install python3-fonttools), or set VELMORA_FULL_ICON_FONT=1 to bundle the whole font",
  );
}

/**
 * Cuts the font; returns the path of the cut font and the icons it kept.
 * A cut is kept under a key of the font, the words and this tool, so an
 * unchanged UI is not cut again; a finished cut appears at once (by rename),
 * so builds running side by side never read half a file.
 */
export function subsetIconFont(opts: IconFontOptions): { file: string; icons: string[] } {
  const words = [...sourceWords(opts.sources)].sort().join("\n");
  const key = createHash("sha256")
    .update(fs.readFileSync(opts.font))
    .update(fs.readFileSync(SCRIPT))
    .update(words)
    .digest("hex")
    .slice(0, 16);
  const dir = path.join(opts.outDir, key);
  const file = path.join(dir, FONT_FILE);
  const iconsFile = path.join(dir, "icons.json");
  if (fs.existsSync(file) && fs.existsSync(iconsFile)) {
    return { file, icons: JSON.parse(fs.readFileSync(iconsFile, "utf8")) as string[] };
  }
  // The temporary folder sits beside the cut's folder, so the parent must exist
  // (a fresh checkout has no node_modules/.cache yet).
  fs.mkdirSync(path.dirname(opts.outDir), { recursive: true });
  const temp = fs.mkdtempSync(path.join(opts.outDir + "-"));
  try {
    const r = spawnSync(python(), [SCRIPT, opts.font, path.join(temp, FONT_FILE)], { input: words, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`cutting the icon font failed:\n${r.stderr || r.stdout}`);
    const kept = JSON.parse(r.stdout.trim().split("\n").pop() ?? "{}") as { icons?: string[] };
    fs.writeFileSync(path.join(temp, "icons.json"), JSON.stringify(kept.icons ?? []));
    fs.mkdirSync(opts.outDir, { recursive: true });
    try {
      fs.renameSync(temp, dir);
    } catch {
      // another build finished the same cut first
    }
    pruneOldCuts(opts.outDir, key);
    return { file, icons: kept.icons ?? [] };
  } finally {
    fs.rmSync(temp, { recursive: true, force: true });
  }
}

/** Drops cuts of earlier sources that no build has made for a day. */
function pruneOldCuts(outDir: string, keep: string): void {
  const dayAgo = Date.now() - 24 * 3600 * 1000;
  for (const name of fs.readdirSync(outDir)) {
    const p = path.join(outDir, name);
    if (name !== keep && fs.statSync(p).mtimeMs < dayAgo) fs.rmSync(p, { recursive: true, force: true });
  }
}

/** Vite plugin: in a production build, the full font's address resolves to the cut one. */
export function iconFontSubset(opts: IconFontOptions): Plugin {
  return {
    name: "velmora-icon-font-subset",
    apply: "build",
    config() {
      if (process.env.VELMORA_FULL_ICON_FONT === "1") {
        console.warn("[icon font] VELMORA_FULL_ICON_FONT=1: bundling the whole font");
        return;
      }
      const { file, icons } = subsetIconFont(opts);
      const size = (f: string) => `${(fs.statSync(f).size / 1024).toFixed(0)} KiB`;
      console.log(`[icon font] ${icons.length} icons kept: ${size(opts.font)} → ${size(file)}`);
      // Style sheets address the font by a relative path into node_modules.
      const escaped = FONT_FILE.replace(/[.]/g, "\\.");
      return { resolve: { alias: [{ find: new RegExp(`^.*material-symbols/${escaped}$`), replacement: file }] } };
    },
  };
}
