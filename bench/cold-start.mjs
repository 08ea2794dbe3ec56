#!/usr/bin/env node
// Cold-start benchmark: process spawn → the home page has drawn its cached
// cards (the page's performance mark "velmora:home-cached-drawn"), for the
// real app and, in the same run, for the same UI in Debian's Chromium started
// as an app window on the same cached files; then, after an idle wait, the
// memory of each one's whole process tree (PSS). Not a test: it only reports.
//
//   node bench/cold-start.mjs [--runs N] [--build DIR] [--no-chromium] [--keep] [--json FILE] [--trace] [--idle-ms MS] [--no-memory] [--smaps] [--compare BUILD_DIR_B]...
//
// See bench/README.md.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  Driver, collect, ensureDisplay, freePort, log, makeProfile, profileEnv, setLogName, sleep, start, startService, stop, stopAll,
  treeMemory, typeInto,
} from "./lib/harness.mjs";

const MARK = "velmora:home-cached-drawn";
const CACHE_FILES = ["home_0.json", "home_1.json", "home_2.json", "home_3.json", "userinfo.json", "animes.json", "local-storage.json"];
const TOKEN_KEYS = ["accessauth_token", "refreshauth_token", "refreshTimeauth_token"];
const WINDOW = { width: 1024, height: 650 }; // the host's default window size

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const opts = parseArgs(process.argv.slice(2));
const buildDir = path.resolve(opts.build ?? path.join(root, "build"));
const appBinary = path.join(buildDir, "host", "velmora");
const serverBinary = path.join(buildDir, "devserver", "velmora-devserver");
const mediaDir = path.join(buildDir, "media");
const uiDist = path.join(buildDir, "ui-dist");

setLogName("cold-start");
const now = () => performance.timeOrigin + performance.now(); // wall clock, ms, sub-ms resolution

function parseArgs(argv) {
  const o = { runs: 10, chromium: true, keep: false, compare: [], idleMs: 5000, memory: true, smaps: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--runs") o.runs = Number(argv[++i]);
    else if (a === "--build") o.build = argv[++i];
    else if (a === "--no-chromium") o.chromium = false;
    else if (a === "--keep") o.keep = true;
    else if (a === "--json") o.json = argv[++i];
    else if (a === "--trace") o.trace = true;
    else if (a === "--idle-ms") o.idleMs = Number(argv[++i]);
    else if (a === "--no-memory") o.memory = false;
    else if (a === "--smaps") o.smaps = true;
    else if (a === "--compare") o.compare.push(argv[++i]);
    else {
      console.error("usage: node bench/cold-start.mjs [--runs N] [--build DIR] [--no-chromium] [--keep] [--json FILE] [--trace] [--idle-ms MS] [--no-memory] [--smaps] [--compare BUILD_DIR_B]...");
      process.exit(2);
    }
  }
  if (!Number.isInteger(o.runs) || o.runs < 1) throw new Error("--runs takes a positive whole number");
  if (!Number.isInteger(o.idleMs) || o.idleMs < 0) throw new Error("--idle-ms takes a whole number of milliseconds");
  return o;
}

// ---------------------------------------------------------------------------
// Preparation: sign in once through the UI (under WebKitWebDriver), let the
// home page fill from the service, and keep what the run leaves on disk.

function readJson(file) {
  try { return JSON.parse(fs.readFileSync(file, "utf8")); } catch { return undefined; }
}

async function prepareProfile(profile, service, outDir) {
  const d = await Driver.start(profileEnv(profile, service));
  try {
    await d.open(appBinary, ["--automation"]);
    await d.waitFor('document.readyState === "complete" && !!window.velmoraHost');
    await typeInto(d, "[data-testid=signin-username]", "demo");
    await typeInto(d, "[data-testid=signin-password]", "velmora-demo");
    await d.execute('document.querySelector("[data-testid=signin-submit]").click();');
    await d.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "demo"', 20_000);
    // Every block filled from the service and its copy written; the title cache and the session too.
    const end = Date.now() + 30_000;
    for (;;) {
      const mirror = readJson(path.join(profile.cacheDir, "local-storage.json"));
      const blocks = [0, 1, 2, 3].map((n) => readJson(path.join(profile.cacheDir, `home_${n}.json`)));
      const ready = mirror && TOKEN_KEYS.every((k) => mirror[k]) && blocks.every((b) => Array.isArray(b) && b.length > 0) &&
        readJson(path.join(profile.cacheDir, "userinfo.json")) && readJson(path.join(profile.cacheDir, "animes.json"));
      if (ready) break;
      if (Date.now() > end) throw new Error(`the cache was not filled: ${fs.readdirSync(profile.cacheDir).join(", ")}`);
      await sleep(200);
    }
    await d.executeAsync('document.fonts.ready.then(() => setTimeout(arguments[0], 500))');
    fs.writeFileSync(path.join(outDir, "app-home.png"), await d.screenshot());
    await checkIcons(d, outDir);
    // The host's page configuration and the session in plain form, for the Chromium shim.
    const config = await d.execute("return JSON.parse(JSON.stringify(window.velmoraHost.config));");
    const hostOs = await d.execute("return JSON.parse(JSON.stringify(window.velmoraHost.os));");
    const mirror = readJson(path.join(profile.cacheDir, "local-storage.json"));
    const plain = {};
    for (const k of TOKEN_KEYS) {
      plain[k] = await d.executeAsync(
        "window.velmoraHost.invoke('unprotect_text', { text: arguments[0] }).then(arguments[1], (e) => arguments[1]('ERR ' + e.message));",
        mirror[k]);
      if (typeof plain[k] !== "string" || plain[k].startsWith("ERR ")) throw new Error(`unprotecting ${k}: ${plain[k]}`);
    }
    return { config, os: hostOs, plain };
  } finally {
    await d.quit();
    await waitGone(profile.marker);
  }
}

/** Icon names written out in the UI's sources (Icon names and tables of names). */
function uiIconNames() {
  const names = new Set();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(e.name) && !e.name.endsWith(".test.ts")) {
        for (const m of fs.readFileSync(p, "utf8").matchAll(/(?:<Icon\s+name=|\bicon:\s*)"([a-z0-9_]+)"/g)) names.add(m[1]);
      }
    }
  };
  walk(path.join(root, "ui"));
  return [...names].sort();
}

/**
 * Every icon the UI names must draw as one glyph of the icon font (about 1em
 * wide), not as its spelled-out name; a picture of all of them is kept too.
 */
async function checkIcons(d, outDir) {
  const names = uiIconNames();
  const widths = await d.executeAsync(`
    const done = arguments[1];
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;inset:0;z-index:99999;background:#202020;padding:20px;display:flex;flex-wrap:wrap;gap:16px;align-content:flex-start";
    const spans = arguments[0].map((n) => {
      const s = document.createElement("span");
      s.className = "icon";
      s.textContent = n;
      s.title = n;
      box.appendChild(s);
      return s;
    });
    document.body.appendChild(box);
    document.fonts.ready.then(() => requestAnimationFrame(() => done(spans.map((s) => s.getBoundingClientRect().width))));`, names);
  fs.writeFileSync(path.join(outDir, "icons.png"), await d.screenshot());
  await d.execute('document.body.lastElementChild.remove();');
  const bad = names.filter((n, i) => widths[i] > 30);
  if (bad.length) log(`WARNING: these icons draw as text, not as glyphs: ${bad.join(", ")}`);
  else log(`icons: all ${names.length} named in ui/ draw as glyphs (${names.join(", ")})`);
}

async function waitGone(file, ms = 10_000) {
  for (let i = 0; i < ms / 50 && fs.existsSync(file); i++) await sleep(50);
  if (fs.existsSync(file)) throw new Error(`${file} is still there: the app did not exit`);
}

// ---------------------------------------------------------------------------
// Chromium side: the built UI over loopback HTTP, with a stand-in bridge that
// answers from a copy of the same cache files.

const SHIM = String.raw`(() => {
  "use strict";
  const cfg = __CONFIG__;
  const listeners = new Map();
  const file = (name) => "/__bench/file?name=" + encodeURIComponent(name);
  const commands = {
    async read_json(a) {
      const res = await fetch(file(a.filename));
      if (!res.ok) throw new Error(await res.text());
      return res.text();
    },
    async write_json(a) {
      const res = await fetch(file(a.filename), { method: "POST", body: a.data });
      if (!res.ok) throw new Error(await res.text());
      return null;
    },
    protect_text: (a) => "bench:" + a.text,
    unprotect_text(a) {
      if (!String(a.text).startsWith("bench:")) throw new Error("Не удалось расшифровать текст");
      return String(a.text).slice(6);
    },
    update_rich_presence() { throw new Error("Discord RPC client is not initialized"); },
    ws_connect() { throw new Error("connection error: no event channel in this bench"); },
    deep_link_get_current: () => null,
    app_name: () => cfg.config.appName,
    app_version: () => cfg.config.version,
    os_type: () => "linux",
  };
  const host = {
    async invoke(command, args) {
      const h = commands[command];
      if (h) return h(args ?? {});
      return null;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    config: Object.freeze(cfg.config),
    os: Object.freeze(cfg.os),
  };
  Object.defineProperty(window, "velmoraHost", { value: Object.freeze(host), enumerable: true });
  // The same observer the host adds under VELMORA_BENCH_STDOUT=1.
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
      if (e.name.startsWith("velmora:"))
        fetch("/__bench/mark", { method: "POST", body: JSON.stringify({ name: e.name, time: performance.timeOrigin + e.startTime }) });
  }).observe({ type: "mark" });
})();
`;

const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml", ".woff2": "font/woff2", ".json": "application/json", ".png": "image/png",
};

function startUiServer(port, cacheDir, shimConfig, onMark) {
  const shim = SHIM.replace("__CONFIG__", JSON.stringify(shimConfig));
  const index = fs.readFileSync(path.join(uiDist, "index.html"), "utf8")
    .replace("<head>", '<head>\n    <script src="/__bench/shim.js"></script>');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const send = (status, body, type = "text/plain; charset=utf-8") => {
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      res.end(body);
    };
    if (url.pathname === "/__bench/shim.js") return send(200, shim, TYPES[".js"]);
    if (url.pathname === "/__bench/mark" && req.method === "POST") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        try { const m = JSON.parse(body); onMark(String(m.name), Number(m.time)); } catch { /* ignored */ }
        send(204, "");
      });
      return;
    }
    if (url.pathname === "/__bench/file") {
      const name = url.searchParams.get("name") ?? "";
      if (!/^[A-Za-z0-9_.-]+\.json$/.test(name)) return send(400, "bad file name");
      const file = path.join(cacheDir, name);
      if (req.method === "POST") {
        const chunks = [];
        req.on("data", (d) => chunks.push(d));
        req.on("end", () => {
          fs.writeFileSync(file, Buffer.concat(chunks));
          send(204, "");
        });
        return;
      }
      return fs.readFile(file, "utf8", (err, text) => (err ? send(404, "Файл не найден") : send(200, text)));
    }
    if (url.pathname === "/" || url.pathname === "/index.html") return send(200, index, TYPES[".html"]);
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    if (rel.startsWith("..")) return send(404, "Not found");
    const file = path.join(uiDist, rel);
    fs.readFile(file, (err, data) => (err ? send(404, "Not found") : send(200, data, TYPES[path.extname(file)] ?? "application/octet-stream")));
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

function chromiumCache(profile, dir, plain) {
  fs.mkdirSync(dir, { recursive: true });
  for (const f of CACHE_FILES) fs.copyFileSync(path.join(profile.cacheDir, f), path.join(dir, f));
  const mirror = readJson(path.join(dir, "local-storage.json"));
  for (const k of TOKEN_KEYS) mirror[k] = "bench:" + plain[k];
  fs.writeFileSync(path.join(dir, "local-storage.json"), JSON.stringify(mirror, null, 2));
}

const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;

function describeMemory(label, mem) {
  const parts = mem.processes.filter((p) => p.pss >= 1024).map((p) => `${p.name} ${mb(p.pss)}`);
  log(`  ${label} memory ${mb(mem.total)}: ${parts.join(", ")}`);
  for (const p of mem.processes) {
    if (!p.mappings) continue;
    log(`    ${p.name} (${p.pid}) ${mb(p.pss)}: ${p.mappings.map((x) => `${x.file} ${(x.pss / 1024).toFixed(1)}`).join(", ")}`);
  }
}

/** After the mark: let the page settle, then measure the tree. */
async function idleMemory(label, pid, first) {
  if (!opts.memory) return undefined;
  await sleep(opts.idleMs);
  const mem = treeMemory(pid, opts.smaps && first);
  if (opts.trace || (opts.smaps && first)) describeMemory(label, mem);
  return mem.total;
}

// ---------------------------------------------------------------------------
// One measured start each.

async function runApp(profile, service, binary = appBinary, label = "velmora", first = false) {
  const env = { ...profileEnv(profile, service), VELMORA_BENCH_STDOUT: "1" };
  const t0 = now();
  const p = start(binary, [], { env });
  const out = collect(p);
  try {
    const end = Date.now() + 30_000;
    const re = new RegExp(`^velmora-bench mark ${MARK} ([0-9.]+)$`, "m");
    for (;;) {
      const m = re.exec(out.text);
      if (m) {
        if (opts.trace) {
          await sleep(200); // later marks
          const all = [...out.text.matchAll(/^velmora-bench mark (\S+) ([0-9.]+)$/gm)]
            .map(([, name, t]) => [name, Number(t) - t0]).sort((a, b) => a[1] - b[1]);
          log(`  marks: ${all.map(([name, t]) => `${name} ${t.toFixed(0)}`).join(", ")}`);
        }
        const ms = Number(m[1]) - t0;
        return { ms, kb: await idleMemory(label, p.pid, first) };
      }
      if (p.exitCode !== null || Date.now() > end) throw new Error(`the app never reached ${MARK}:\n${out.text}`);
      await sleep(2);
    }
  } finally {
    await stop(p);
    await waitGone(profile.marker);
  }
}

async function runChromium(userDataDir, url, marks, first = false) {
  const args = [
    `--app=${url}`, "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${userDataDir}`,
    `--window-size=${WINDOW.width},${WINDOW.height}`, "--password-store=basic",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox"); // Chromium refuses to run as root otherwise
  marks.length = 0;
  const t0 = now();
  const p = start("chromium", args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: "disabled:" } });
  const out = collect(p);
  try {
    const end = Date.now() + 30_000;
    for (;;) {
      const m = marks.find((x) => x.name === MARK);
      if (m) return { ms: m.time - t0, kb: await idleMemory("chromium", p.pid, first) };
      if (p.exitCode !== null || Date.now() > end) throw new Error(`Chromium never reached ${MARK}:\n${out.text}`);
      await sleep(2);
    }
  } finally {
    await stop(p);
  }
}

// ---------------------------------------------------------------------------

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  const median = s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  return { median, min: s[0], max: s[s.length - 1], runs: xs };
}

const fmt = (x) => `${x.toFixed(0)} ms`;

async function main() {
  for (const f of [appBinary, serverBinary, path.join(uiDist, "index.html")]) {
    if (!fs.existsSync(f)) throw new Error(`${f} is missing: build first (./dev build)`);
  }
  if (!fs.existsSync(mediaDir)) throw new Error(`${mediaDir} is missing: build first (./dev build)`);
  const onPath = (cmd) => (process.env.PATH ?? "").split(":").some((d) => d && fs.existsSync(path.join(d, cmd)));
  for (const cmd of ["WebKitWebDriver", ...(process.env.DISPLAY ? [] : ["Xvfb"])]) {
    if (!onPath(cmd)) throw new Error(`${cmd} is missing (./dev build installs it)`);
  }
  if (opts.chromium && !onPath("chromium")) throw new Error("chromium is missing: apt-get install chromium, or pass --no-chromium");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-cold-start-"));
  const outDir = path.join(tmp, "out");
  fs.mkdirSync(outDir);
  let uiServer;
  try {
    await ensureDisplay(140);
    const uiPort = await freePort();
    const uiOrigin = `http://127.0.0.1:${uiPort}`;
    const service = await startService({ serverBinary, mediaDir }, path.join(tmp, "service"), uiOrigin);
    log(`stand-in service at ${service.origin}`);

    const profile = makeProfile(path.join(tmp, "user"));
    log("preparing: sign in as demo and let the home page fill");
    const prepared = await prepareProfile(profile, service.origin, outDir);
    const sizes = CACHE_FILES.map((f) => `${f} ${fs.statSync(path.join(profile.cacheDir, f)).size} B`);
    log(`cache: ${sizes.join(", ")}`);

    // The contenders, started in turn: the app, optionally a second build of it
    // (before/after comparisons), and Chromium on the same files.
    const contenders = [{ name: "velmora", run: (first) => runApp(profile, service.origin, appBinary, "velmora", first) }];
    opts.compare.forEach((dir, n) => {
      const other = path.join(path.resolve(dir), "host", "velmora");
      if (!fs.existsSync(other)) throw new Error(`${other} is missing`);
      const name = `velmora-${String.fromCharCode(98 + n)}`; // velmora-b, velmora-c, …
      log(`${name}: ${other}`);
      contenders.push({ name, run: (first) => runApp(profile, service.origin, other, name, first) });
    });
    if (opts.chromium) {
      const cacheCopy = path.join(tmp, "chromium-cache");
      chromiumCache(profile, cacheCopy, prepared.plain);
      const marks = [];
      uiServer = await startUiServer(uiPort, cacheCopy, { config: prepared.config, os: prepared.os },
        (name, time) => marks.push({ name, time }));
      const userDataDir = path.join(tmp, "chromium-profile");
      contenders.push({ name: "chromium", run: (first) => runChromium(userDataDir, `${uiOrigin}/index.html`, marks, first) });
    }

    // One warm-up start each (fills the web view's own store, the OS file cache,
    // the browsers' code caches), then A B A B … so drift hits all alike.
    log("warm-up");
    for (const c of contenders) log(`  ${c.name} ${fmt((await c.run()).ms)}`);
    for (const c of contenders) c.times = [], c.memory = [];
    for (let i = 0; i < opts.runs; i++) {
      const line = [];
      for (const c of contenders) {
        await sleep(300);
        const { ms, kb } = await c.run(i === 0);
        c.times.push(ms);
        if (kb !== undefined) c.memory.push(kb);
        line.push(`${c.name} ${fmt(ms)}${kb === undefined ? "" : ` ${mb(kb)}`}`);
      }
      log(`run ${i + 1}/${opts.runs}: ${line.join(", ")}`);
    }

    const report = { mark: MARK, runs: opts.runs, cores: os.cpus().length };
    console.log(`cold start to "${MARK}" (${opts.runs} runs, ${os.cpus().length} cores, goal: velmora at most 500 ms)`);
    for (const c of contenders) {
      report[c.name] = stats(c.times);
      const { median, min, max } = report[c.name];
      console.log(`  ${c.name.padEnd(9)} median ${fmt(median)}  min ${fmt(min)}  max ${fmt(max)}`);
    }
    const ratio = (a, b) => {
      const pairs = stats(a.times.map((x, i) => x / b.times[i]));
      const r = { medians: report[a.name].median / report[b.name].median, pairs: pairs.median };
      report[`${a.name}/${b.name}`] = r;
      console.log(`  ratio ${a.name}/${b.name}: ${r.medians.toFixed(2)} (medians), ${r.pairs.toFixed(2)} (median of pairs)`);
    };
    const chromium = contenders.find((c) => c.name === "chromium");
    for (const c of contenders) if (c !== chromium && chromium) ratio(c, chromium);
    for (const c of contenders.slice(1)) if (c !== chromium) ratio(c, contenders[0]);
    if (opts.memory) {
      console.log(`idle memory ${opts.idleMs} ms after the mark, PSS of the whole process tree (goal: velmora at most 150 MB and 0.6 × Chromium)`);
      for (const c of contenders) {
        const m = stats(c.memory);
        report[c.name].memoryKb = m;
        console.log(`  ${c.name.padEnd(9)} median ${mb(m.median)}  min ${mb(m.min)}  max ${mb(m.max)}`);
      }
      for (const c of contenders) {
        if (c === chromium || !chromium) continue;
        const r = { medians: report[c.name].memoryKb.median / report.chromium.memoryKb.median,
          pairs: stats(c.memory.map((x, i) => x / chromium.memory[i])).median };
        report[`${c.name}/chromium memory`] = r;
        console.log(`  ratio ${c.name}/chromium: ${r.medians.toFixed(2)} (medians), ${r.pairs.toFixed(2)} (median of pairs)`);
      }
    }
    if (opts.json) fs.writeFileSync(opts.json, JSON.stringify(report, null, 2));
    if (opts.keep) console.log(`  kept: ${tmp} (screenshot of the prepared home page: ${path.join(outDir, "app-home.png")})`);
  } finally {
    uiServer?.close();
    await stopAll();
    if (!opts.keep) fs.rmSync(tmp, { recursive: true, force: true });
  }
}

process.on("SIGINT", () => { void stopAll().then(() => process.exit(130)); });
main().catch(async (e) => {
  console.error(e instanceof Error ? e.message : e);
  await stopAll();
  process.exit(1);
});
