#!/usr/bin/env node
// Playback benchmarks, side by side in one run of the real app against the
// stand-in service. Not a test: it only reports.
//
//   1. first frame: press of an episode row on the title page → the player's
//      first decoded video frame (median of N; goal: at most 500 ms beyond the
//      500 ms loading stage, i.e. 1000 ms);
//   2. CPU: the app playing the 1080p stream vs a bare page (a video element
//      and hls.js) playing the same stream in the same web view (goal: at most
//      1.1 ×);
//   3. memory: PSS of the app's whole process tree while playing 1080p (goal:
//      at most 250 MB), and a soak: after 30 minutes within 10 % of the figure
//      after 2 minutes. Memory is also measured for the app as users run it,
//      without the driver (WebKit's automation), the episode pressed through
//      the X server.
//
//   4. first press: a series of fresh app processes (the profile and its
//      caches kept, as on a user's machine), each timing its first press and a
//      later one; the medians of both, their ratio (goal: at most 1.3), the
//      slowest press (goal: at most 2.5 × the later median) and how often the
//      stalled-seek rebuild fired (goal: never); the marks of the first press
//      and of the later one, side by side, show where the first press's extra
//      time goes (the app's own marks, and the media element's steps noted by
//      the bench). A start that fails is counted and its output shown, and the
//      series goes on. --compare-wait MS interleaves a second series whose first
//      press comes MS after the title page instead of 0.5 s.
//
//   5. first frame from disk (opt-in: --only disk-first-frame): episode 1
//      downloaded in the app, then presses of its row (played from disk) and
//      of episode 2's row (from the network, after a warm-up press of each),
//      interleaved; goal: the disk's median no slower than the network's.
//      Runs last: once episode 1 is on disk, every later play of it is.
//
//   node bench/playback.mjs [--runs N] [--starts N] [--cpu-seconds S] [--cpu-rounds R] [--soak-minutes M]
//                           [--memory-seconds S] [--only first-frame,cpu,soak,memory]
//                           [--build DIR] [--json FILE] [--keep] [--compare-wait MS]
//
// See bench/README.md.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  CLK_TCK, Driver, click, collect, ensureAudio, ensureDisplay, log, makeProfile, procTable, processTree, profileEnv,
  setLogName, sleep, start, startService, stop, stopAll, treePssMB, treeTicks, typeInto,
} from "./lib/harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const opts = parseArgs(process.argv.slice(2));
const buildDir = path.resolve(opts.build ?? path.join(root, "build"));
const appBinary = path.join(buildDir, "host", "velmora");
const serverBinary = path.join(buildDir, "devserver", "velmora-devserver");
const mediaDir = path.join(buildDir, "media");
const hlsScript = path.join(root, "node_modules", "hls.js", "dist", "hls.min.js");

const TITLE = 1; // title 1 in AniDUB: own uploads of 1080p, 720p and 360p
const TRANSLATION = "AniDUB";
setLogName("playback");

function parseArgs(argv) {
  const o = { runs: 10, starts: 5, cpuSeconds: 50, cpuRounds: 2, soakMinutes: 30, only: ["first-frame", "cpu", "soak", "memory", "first-press"], memorySeconds: 30, keep: false };
  const num = (v, name) => {
    const n = Number(v);
    if (!Number.isFinite(n) || n < 0) throw new Error(`${name} takes a number`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--runs") o.runs = num(argv[++i], a);
    else if (a === "--starts") o.starts = num(argv[++i], a);
    else if (a === "--cpu-seconds") o.cpuSeconds = num(argv[++i], a);
    else if (a === "--cpu-rounds") o.cpuRounds = num(argv[++i], a);
    else if (a === "--soak-minutes") o.soakMinutes = num(argv[++i], a);
    else if (a === "--memory-seconds") o.memorySeconds = num(argv[++i], a);
    else if (a === "--only") o.only = argv[++i].split(",");
    else if (a === "--build") o.build = argv[++i];
    else if (a === "--json") o.json = argv[++i];
    else if (a === "--keep") o.keep = true;
    else if (a === "--compare-wait") o.compareWait = num(argv[++i], a);
    else {
      console.error("usage: node bench/playback.mjs [--runs N] [--cpu-seconds S] [--cpu-rounds R] [--soak-minutes M] [--memory-seconds S] [--only first-frame,cpu,soak,memory,first-press,disk-first-frame] [--build DIR] [--json FILE] [--keep] [--compare-wait MS]");
      process.exit(2);
    }
  }
  // The sample streams are 60 s long; the measured window starts a few seconds in.
  if (o.cpuSeconds > 54) throw new Error("--cpu-seconds: the sample streams last 60 s; at most 54");
  return o;
}

// ---------------------------------------------------------------------------
// The bare page: a video element and hls.js, nothing else. The window never
// leaves the app's own origin, so the page is written into an empty document
// of that origin (an address the app does not serve), in the same web view.
const BARE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<style>html,body{margin:0;height:100%;background:#000;overflow:hidden}video{width:100%;height:100%;object-fit:contain}</style>
</head><body><video id="v" playsinline></video>
<button id="start" style="position:fixed;inset:0;opacity:0"></button></body></html>`;

const bareScript = (src) => `
const v = document.getElementById("v");
const hls = new Hls();
hls.loadSource(${JSON.stringify(src)});
hls.attachMedia(v);
window.benchErrors = [];
hls.on(Hls.Events.ERROR, (_, e) => benchErrors.push(e.type + " " + e.details));
// Started by a real press, as a viewer starts a video.
document.getElementById("start").onclick = () => v.play().catch((e) => benchErrors.push("play: " + e.message));`;

/** Replaces the app in its web view by the bare page playing `src`. */
async function openBarePage(d, appUrl, src) {
  const empty = appUrl.split("/").slice(0, 3).join("/") + "/bench-bare-page";
  await d.execute("location.href = arguments[0];", empty);
  await d.waitFor(`location.href === ${JSON.stringify(empty)} && document.readyState === "complete"`, 20_000, "an empty page of the app's origin");
  // Scripts are added as elements: their text is not parsed as markup.
  await d.execute(`document.open(); document.write(arguments[0]); document.close();
    for (const code of [arguments[1], arguments[2]]) {
      const s = document.createElement("script");
      s.textContent = code;
      document.head.appendChild(s);
    }`, BARE_PAGE, fs.readFileSync(hlsScript, "utf8"), bareScript(src));
}

// ---------------------------------------------------------------------------
// The app under the driver

/** The app started by the driver: the driver's child named after the binary. */
function appPid(driver) {
  const table = procTable();
  for (const pid of processTree(driver.proc.pid, table)) if (table.get(pid).comm === path.basename(appBinary)) return pid;
  throw new Error("the app's process was not found under WebKitWebDriver");
}

// ---------------------------------------------------------------------------
// Steps in the app.

const VIDEO = "document.querySelector('[data-testid=player-video]')";

async function openTitle(env) {
  const p = spawn(appBinary, [`velm://anime?id=${TITLE}`], { env, stdio: "ignore" });
  await new Promise((r) => p.on("exit", r));
}

/** Presses the episode row `index` on the title page; resolves with ms from the press to the first decoded frame. */
async function pressToFirstFrame(d, index) {
  // The page notes the result itself; the bench only polls for it, so no
  // script call stays open across the page's work.
  await d.execute(`
    const index = arguments[0];
    window.__benchFirstFrame = null;
    const t0 = performance.now();
    const finish = (ms, how) => { if (!window.__benchFirstFrame) { performance.mark("velmora:first-frame"); window.__benchFirstFrame = { ms, how }; } };
    // The decoder's frame count, polled. (requestVideoFrameCallback hung the
    // web process now and then on this machine, drawing without compositing.)
    const first = (v) => {
      const poll = () => {
        if (window.__benchFirstFrame) return;
        const q = v.getVideoPlaybackQuality?.();
        if ((q && q.totalVideoFrames > 0) || v.webkitDecodedFrameCount > 0) finish(performance.now() - t0, "decoded frame count");
        else if (v.readyState >= 2 && v.currentTime > 0) finish(performance.now() - t0, "playhead moving with a current frame");
        else setTimeout(poll, 4);
      };
      poll();
    };
    // The media's own steps, marked the first time each happens after the
    // press (so a run shows where the time between the first segment and the
    // first frame goes).
    const steps = (v) => {
      for (const name of ["loadedmetadata", "seeking", "seeked", "loadeddata", "canplay", "play", "playing"]) {
        v.addEventListener(name, () => performance.mark("velmora:media-" + name), { once: true });
      }
    };
    const find = () => {
      const v = ${VIDEO};
      if (v) { steps(v); first(v); } else setTimeout(find, 2);
    };
    document.querySelectorAll("[data-testid=title-episode]")[index].click();
    find();`, index);
  return d.waitFor("window.__benchFirstFrame", 30_000, "the first frame");
}

async function toTitlePage(d, env) {
  await openTitle(env);
  await d.waitFor(`!!document.querySelector('[data-page="anime"]') && document.querySelectorAll("[data-testid=title-episode]").length > 4`, 20_000, "the title page's episodes");
}

async function playEpisodeOne(d, env) {
  await toTitlePage(d, env);
  await click(d, "[data-testid=title-episode]");
  await d.waitFor(`${VIDEO}?.currentTime > 2 && ${VIDEO}.videoHeight > 0`, 60_000, "episode 1 to play");
  return d.execute(`return ${VIDEO}.videoHeight;`);
}

/** Where the first episode row of the title page lies on the screen: the
 * page's offset is read from a pointer moved there through the X server. */
async function episodeRowOnScreen(d, env) {
  await toTitlePage(d, env);
  await d.execute("window.__benchPointer = null; window.addEventListener('pointermove', (e) => { window.__benchPointer = [e.clientX, e.clientY]; }, { once: true });");
  const probe = [600, 420];
  for (const at of [[probe[0] - 5, probe[1]], probe]) {
    if (spawnSync("xdotool", ["mousemove", String(at[0]), String(at[1])], { env: process.env }).status !== 0) throw new Error("xdotool could not move the pointer");
  }
  const client = await d.waitFor("window.__benchPointer", 5000, "the pointer in the page");
  const rect = await d.execute("const r = document.querySelector('[data-testid=title-episode]').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  return [Math.round(rect[0] + probe[0] - client[0]), Math.round(rect[1] + probe[1] - client[1])];
}

/** Waits until the app started as `p` (its output collected in `out`) has printed the page's mark `name`. */
async function waitForMark(p, out, name, what) {
  for (const end = Date.now() + 30_000; !out.text.includes(`velmora-bench mark ${name} `);) {
    if (p.exitCode !== null || Date.now() > end) throw new Error(`${what}:\n${out.text.slice(-2000)}`);
    await sleep(100);
  }
}

/** The app as users run it (no driver): the title handed to it by a second
 * launch, episode 1 pressed through the X server, the tree's CPU and PSS
 * measured while the stream plays. Throws when playback never began. */
async function memoryWithoutDriver(env, rowAt, seconds) {
  const p = start(appBinary, [], { env: { ...env, VELMORA_BENCH_STDOUT: "1" } });
  const out = collect(p);
  try {
    await waitForMark(p, out, "velmora:home-cached-drawn", "the app did not start without the driver");
    // A link that starts the app is not followed; one handed to the running app is.
    await openTitle(env);
    await sleep(3000); // the title page and its episodes
    if (spawnSync("xdotool", ["mousemove", String(rowAt[0]), String(rowAt[1]), "click", "1"], { env: process.env }).status !== 0) {
      throw new Error("xdotool could not press the episode row");
    }
    await waitForMark(p, out, "velmora:player-playing", "the episode never played without the driver");
    await sleep(10_000); // the adaptive player climbs to 1080p
    return await measureCpu(p.pid, seconds);
  } finally {
    await stop(p, 5000);
  }
}

/** CPU of the tree over `seconds`, as a share of one core, with the PSS sampled every 2 s meanwhile. */
async function measureCpu(pid, seconds) {
  const t0 = performance.now();
  const ticks0 = treeTicks(pid);
  const pss = [];
  while (performance.now() - t0 < seconds * 1000) {
    pss.push(treePssMB(pid));
    await sleep(2000);
  }
  const cpu = (treeTicks(pid) - ticks0) / CLK_TCK / ((performance.now() - t0) / 1000);
  return { cpu, pss, pssMax: Math.max(...pss) };
}

// ---------------------------------------------------------------------------

// Where the first press's time goes, in the order a start passes them.
const PRESS_MARKS = [
  // When the decoders' warm-up clip showed its frame (once a run; before the press when negative).
  "velmora:decoders-loaded",
  "velmora:stream-prepared",
  "velmora:stage-end",
  "velmora:episodes-loaded",
  "velmora:sources-requested",
  "velmora:sources-resolved",
  "velmora:engine-start",
  "velmora:manifest",
  "velmora:first-segment",
  "velmora:media-loadedmetadata",
  "velmora:media-seeking",
  "velmora:media-seeked",
  "velmora:media-loadeddata",
  "velmora:media-canplay",
  "velmora:media-play",
  "velmora:media-playing",
  "velmora:first-frame",
  "velmora:player-playing",
];

/** The marks of the press made last, in ms after it (absent ones left out). */
async function pressMarks(d) {
  return d.execute(`
    const marks = performance.getEntriesByType("mark");
    const presses = marks.filter((m) => m.name === "velmora:press");
    const press = presses[presses.length - 1];
    if (!press) return {};
    const out = {};
    for (const m of marks) {
      const once = m.name === "velmora:decoders-loaded" && presses.length === 1;
      if ((once || m.startTime >= press.startTime) && !(m.name in out)) out[m.name] = m.startTime - press.startTime;
    }
    return out;`);
}

/** Ends the driven app, and waits until its single-instance marker is gone (so the next one starts as the first). */
async function quitApp(d, env) {
  await d.quit();
  const marker = path.join(env.XDG_RUNTIME_DIR, "app.velmora.desktop.sock");
  for (let i = 0; i < 100 && fs.existsSync(marker); i++) await sleep(100);
}

/** The machine's load average (1, 5 and 15 min), as text. */
function loadAverage() {
  return fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
}

/** When the first press came, in ms after the page began. */
async function firstPressAt(d) {
  return d.execute('return performance.getEntriesByName("velmora:press")[0]?.startTime ?? null;');
}

/** One fresh app process: its first press and a later one. */
async function oneStart(env, firstWaitMs = 500) {
  const d = await Driver.start({ ...env, VELMORA_BENCH_STDOUT: "1" });
  try {
    await d.open(appBinary, ["--automation"]);
    await d.waitFor('!!document.querySelector("[data-testid=page-frame]")', 30_000, "the signed-in frame");
    await d.waitFor('performance.getEntriesByName("velmora:home-cached-drawn").length > 0 || !!document.querySelector("[data-page=index]")', 20_000, "the home page");
    await toTitlePage(d, env);
    await sleep(firstWaitMs);
    const a = await pressToFirstFrame(d, 0);
    await d.waitFor('performance.getEntriesByName("velmora:player-playing").length > 0', 20_000, "the playing mark");
    const marks = await pressMarks(d);
    const pressAt = await firstPressAt(d);
    await sleep(1000);
    await toTitlePage(d, env);
    await sleep(500);
    const b = await pressToFirstFrame(d, 1);
    await d.waitFor('performance.getEntriesByName("velmora:player-playing").length > 1', 20_000, "the later press's playing mark");
    const laterMarks = await pressMarks(d);
    await sleep(1000);
    const rebuilds = await d.execute('return performance.getEntriesByName("velmora:stalled-seek-rebuild").length;');
    return { first: a.ms, later: b.ms, marks, laterMarks, pressAt, rebuilds };
  } catch (e) {
    // A start that fails (the web process stopped answering, a press that never
    // played) is counted and its output kept; the series goes on.
    // Where the media stood, when the page still answers: what a stuck start is stuck on.
    const media = await d.execute(`const v = document.querySelector("video");
      if (!v) return "no video element";
      const b = []; for (let i = 0; i < v.buffered.length; i++) b.push(v.buffered.start(i).toFixed(3) + "-" + v.buffered.end(i).toFixed(3));
      return "readyState " + v.readyState + ", seeking " + v.seeking + ", paused " + v.paused + ", currentTime " + v.currentTime.toFixed(3) + ", buffered [" + b.join(" ") + "], networkState " + v.networkState + ", error " + (v.error && v.error.code) + ", marks " + performance.getEntries().filter((m) => m.name.startsWith("velmora:")).map((m) => m.name.slice(8) + "@" + Math.round(m.startTime)).slice(-30).join(" ");`).catch((err) => `the page did not answer (${err.message.split("\n")[0]})`);
    return { failed: `${e.message.split("\n")[0]}; media: ${media}`, output: d.out.text.slice(-6000) };
  } finally {
    await quitApp(d, env);
  }
}

/** The figures of one series of starts. */
function summarise(runs) {
  const first = runs.map((r) => r.first);
  const later = runs.map((r) => r.later);
  const f = stats(first);
  const l = stats(later);
  const medians = (all) => {
    const out = {};
    for (const name of PRESS_MARKS) {
      const xs = all.map((m) => m[name]).filter((x) => typeof x === "number");
      if (xs.length) out[name] = stats(xs).median;
    }
    return out;
  };
  return {
    first: f,
    later: l,
    ratio: f.median / l.median,
    slowest: Math.max(...first, ...later),
    slowestRatio: Math.max(...first, ...later) / l.median,
    rebuilds: runs.reduce((n, r) => n + r.rebuilds, 0),
    openings: runs.length * 2,
    breakdown: medians(runs.map((r) => r.marks)),
    laterBreakdown: medians(runs.map((r) => r.laterMarks)),
    pressAfterPageStart: stats(runs.map((r) => r.pressAt)).median,
    goals: { ratio: 1.3, slowestRatio: 2.5, rebuilds: 0 },
  };
}

/**
 * Fresh app processes, each timing its first press and a later one. With
 * several variants (extra environments), each round starts one process of
 * each in turn (the order alternating), so drift of a shared machine hits all alike.
 */
async function firstPressSeries(env, starts, variants = [{ name: "", env: {} }]) {
  const loadAtStart = loadAverage();
  const runs = variants.map(() => []);
  const failures = variants.map(() => []);
  for (let i = 0; i < starts; i++) {
    const order = variants.map((_, k) => k);
    if (i % 2 === 1) order.reverse();
    for (const k of order) {
      const r = await oneStart({ ...env, ...variants[k].env }, variants[k].firstWaitMs);
      if (r.failed) {
        failures[k].push(r);
        log(`start ${i + 1}/${starts}${variants[k].name ? ` (${variants[k].name})` : ""} failed: ${r.failed}\n  its last output:\n${r.output.split("\n").filter((l) => l.includes("velmora")).slice(-25).join("\n")}`);
        continue;
      }
      runs[k].push(r);
      log(`start ${i + 1}/${starts}${variants[k].name ? ` (${variants[k].name})` : ""}: first press ${r.first.toFixed(0)} ms (${(r.pressAt / 1000).toFixed(1)} s after the page began), later press ${r.later.toFixed(0)} ms`);
    }
  }
  const load = { start: loadAtStart, end: loadAverage() };
  return variants.map((v, k) => ({ name: v.name, ...summarise(runs[k]), load, runs: runs[k], failures: failures[k] }));
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return { median: s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2, min: s[0], max: s[s.length - 1], runs: xs };
}

async function main() {
  for (const f of [appBinary, serverBinary, hlsScript]) if (!fs.existsSync(f)) throw new Error(`${f} is missing: build first (./dev build)`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-playback-"));
  const report = { cores: os.cpus().length };
  let d;
  try {
    await ensureDisplay(160);
    ensureAudio();
    const { origin: service } = await startService({ serverBinary, mediaDir }, path.join(tmp, "service"), "velmora://app");
    log(`stand-in service at ${service}`);
    const env = profileEnv(makeProfile(path.join(tmp, "user")), service);

    d = await Driver.start(env);
    await d.open(appBinary, ["--automation"]);
    await d.waitFor('document.readyState === "complete" && !!window.velmoraHost', 20_000, "the page");
    const appUrl = await d.execute("return location.href;");
    await typeInto(d, "[data-testid=signin-username]", "demo");
    await typeInto(d, "[data-testid=signin-password]", "velmora-demo");
    await click(d, "[data-testid=signin-submit]");
    await d.waitFor('!!document.querySelector("[data-testid=page-frame]")', 20_000, "the frame after sign-in");
    await d.execute(`localStorage.setItem('translation_${TITLE}', '${TRANSLATION}');`);
    const pid = appPid(d);
    log(`app pid ${pid}`);
    const rowAt = opts.only.includes("memory") ? await episodeRowOnScreen(d, env) : undefined;

    // 1. Press of an episode row → first decoded frame (episodes 1..4 in turn,
    //    each a different stream; one warm-up press first).
    if (opts.only.includes("first-frame")) {
      const times = [];
      let how = "";
      try {
        for (let i = 0; i <= opts.runs; i++) {
          await toTitlePage(d, env);
          await sleep(500);
          const r = await pressToFirstFrame(d, i % 4);
          how = r.how;
          if (i > 0) times.push(r.ms);
          log(`${i === 0 ? "warm-up" : `run ${i}/${opts.runs}`}: episode ${(i % 4) + 1} first frame after ${r.ms.toFixed(0)} ms`);
          await sleep(1000);
        }
      } catch (e) {
        // Keep what was measured; the app no longer answers, so nothing else can run.
        if (times.length === 0) throw e;
        log(`stopped after ${times.length} runs: ${e.message.split("\n")[0]}`);
        opts.only = [];
      }
      report.firstFrame = { ...stats(times), how, goalMs: 1000 };
    }

    // 2. CPU: the app playing 1080p, then the bare page on the same stream in the same web view.
    if (opts.only.includes("cpu")) {
      const own = await (await fetch(`${service}/api/kodik/additional/${TITLE}/1?translation=${encodeURIComponent(TRANSLATION)}&alt=`)).json();
      const src = own.find((s) => Number(s.quality) === 1080)?.src;
      if (!src) throw new Error("no 1080p stream for the title");
      const rounds = [];
      for (let r = 0; r < opts.cpuRounds; r++) {
        if (r > 0) {
          await d.navigate(appUrl);
          await d.waitFor('!!document.querySelector("[data-testid=page-frame]")', 20_000, "the app again");
        }
        const height = await playEpisodeOne(d, env);
        const app = await measureCpu(pid, opts.cpuSeconds);
        await openBarePage(d, appUrl, src);
        await d.waitFor("document.getElementById('v')?.readyState >= 1", 20_000, "the bare page's stream");
        // A pointer press through the X server: the window sits at the screen's
        // top left (Xvfb has no window manager), the button covers the page.
        const press = spawnSync("xdotool", ["mousemove", "300", "300", "click", "1"], { env: process.env });
        if (press.status !== 0) throw new Error("xdotool could not press the bare page");
        await d.waitFor("document.getElementById('v')?.currentTime > 2", 60_000, "the bare page to play").catch(async (e) => {
          const state = await d.execute("const v = document.getElementById('v'); return { href: location.href, hls: typeof Hls, ready: v?.readyState, time: v?.currentTime, errors: window.benchErrors };");
          throw new Error(`${e.message.split("\n")[0]}: ${JSON.stringify(state)}`);
        });
        const bare = await measureCpu(pid, opts.cpuSeconds);
        rounds.push({ height, app: app.cpu, bare: bare.cpu, ratio: app.cpu / bare.cpu, appPssMax: app.pssMax, barePssMax: bare.pssMax });
        log(`round ${r + 1}: ${height}p, app ${(app.cpu * 100).toFixed(1)} % of a core, bare ${(bare.cpu * 100).toFixed(1)} %, ratio ${(app.cpu / bare.cpu).toFixed(2)}; PSS app ${app.pssMax.toFixed(0)} MB, bare ${bare.pssMax.toFixed(0)} MB`);
      }
      report.cpu = { rounds, ratio: stats(rounds.map((x) => x.ratio)).median, goalRatio: 1.1, pssMaxMB: Math.max(...rounds.map((x) => x.appPssMax)), goalPssMB: 250 };
      await d.navigate(appUrl);
      await d.waitFor('!!document.querySelector("[data-testid=page-frame]")', 20_000, "the app again");
    }

    // 3. Soak: episode 1 at 1080p, sent back to the start every time it nears its end.
    if (opts.only.includes("soak") && opts.soakMinutes > 0) {
      await playEpisodeOne(d, env);
      const t0 = performance.now();
      const samples = [];
      let lastSample = -Infinity;
      while (performance.now() - t0 < opts.soakMinutes * 60_000) {
        await d.execute(`const v = ${VIDEO}; if (v && v.currentTime > 50) v.currentTime = 0; if (v && v.paused) v.play();`);
        const min = (performance.now() - t0) / 60_000;
        if (performance.now() - lastSample >= 30_000) {
          lastSample = performance.now();
          samples.push({ min, pssMB: treePssMB(pid) });
          log(`soak ${min.toFixed(1)} min: PSS ${samples.at(-1).pssMB.toFixed(0)} MB`);
        }
        await sleep(2000);
      }
      samples.push({ min: (performance.now() - t0) / 60_000, pssMB: treePssMB(pid) });
      const at2 = samples.find((s) => s.min >= 2) ?? samples[0];
      const end = samples.at(-1);
      report.soak = { minutes: opts.soakMinutes, at2MinMB: at2.pssMB, endMB: end.pssMB, change: end.pssMB / at2.pssMB - 1, samples, goalChange: 0.1 };
    }

    // 4. Memory of the app as users run it: no driver.
    if (opts.only.includes("memory")) {
      await quitApp(d, env);
      d = undefined;
      const m = await memoryWithoutDriver(env, rowAt, opts.memorySeconds);
      report.memory = { ...stats(m.pss), cpu: m.cpu, goalMB: 250 };
      log(`without the driver: PSS ${m.pss.map((x) => x.toFixed(0)).join(", ")} MB; CPU ${(m.cpu * 100).toFixed(1)} % of a core`);
    }

    // 4. Fresh app processes: the first press of each against a later one.
    //    The driver of the runs above is closed first: one app at a time.
    if (opts.only.includes("first-press") && opts.starts > 0) {
      if (d) {
        // As on a user's machine, the profile has played before: the very
        // first play after an install also builds GStreamer's plugin registry
        // (about a second), which no later app start pays again.
        if (!opts.only.some((x) => x !== "first-press")) {
          await playEpisodeOne(d, env);
          log("the profile's first play done (GStreamer's registry built)");
        }
        await quitApp(d, env);
        d = undefined;
      }
      const variants = opts.compareWait !== undefined
        ? [{ name: "pressed 0.5 s after the title page", env: {}, firstWaitMs: 500 }, { name: `pressed ${opts.compareWait / 1000} s after it`, env: {}, firstWaitMs: opts.compareWait }]
        : undefined;
      report.firstPress = await firstPressSeries(env, opts.starts, variants);
    }

    // 5. First frame of a downloaded episode vs one from the network.
    if (opts.only.includes("disk-first-frame")) {
      if (!d) throw new Error("disk-first-frame cannot follow first-press (it needs the driven app)");
      await d.execute("localStorage.setItem('last_quality', '1080');");  // the download at the height the network plays
      await toTitlePage(d, env);
      await click(d, "[data-testid=title-episode-download]");
      await d.waitFor("document.querySelector('[data-testid=title-episode-download]')?.textContent === 'В загрузках'", 20_000, "the download to start");
      const offline = path.join(env.XDG_DATA_HOME, "app.velmora.desktop", "offline");
      for (const end = Date.now() + 120_000; ;) {
        const done = fs.existsSync(offline) && fs.readdirSync(offline).some((f) => f.startsWith(`t${TITLE}-e1-`) && fs.existsSync(path.join(offline, f, "complete")));
        if (done) break;
        if (Date.now() > end) throw new Error("the download of episode 1 did not finish");
        await sleep(250);
      }
      const disk = [], network = [], heights = {};
      for (let i = 0; i <= opts.runs; i++) {
        for (const [index, into, name] of [[0, disk, "disk"], [1, network, "network"]]) {
          await toTitlePage(d, env);
          await sleep(500);
          const r = await pressToFirstFrame(d, index);
          heights[name] = await d.waitFor(`${VIDEO}?.videoHeight`, 10_000, "the picture's height");
          const src = await d.execute("return document.querySelector('[data-testid=player-quality-badge]')?.textContent ?? '';");
          if (i > 0) into.push(r.ms);
          log(`${i === 0 ? "warm-up" : `run ${i}/${opts.runs}`}: ${name} (${heights[name]}p ${src}) first frame after ${r.ms.toFixed(0)} ms`);
          await sleep(1000);
        }
      }
      report.diskFirstFrame = { disk: stats(disk), network: stats(network), heights, load: loadAverage() };
    }

    // Summary.
    console.log(`playback benchmarks (${report.cores} cores)`);
    if (report.diskFirstFrame) {
      const f = report.diskFirstFrame;
      console.log(`  first frame from disk: median ${f.disk.median.toFixed(0)} ms (${f.disk.min.toFixed(0)}–${f.disk.max.toFixed(0)}); from the network: median ${f.network.median.toFixed(0)} ms (${f.network.min.toFixed(0)}–${f.network.max.toFixed(0)}); ratio ${(f.disk.median / f.network.median).toFixed(2)}, goal ≤ 1 (load ${f.load})`);
    }
    if (report.firstFrame) {
      const f = report.firstFrame;
      console.log(`  episode press → first frame (${f.runs.length} runs, ${f.how}): median ${f.median.toFixed(0)} ms, min ${f.min.toFixed(0)}, max ${f.max.toFixed(0)}; goal ≤ ${f.goalMs} ms (500 ms loading stage + 500 ms)`);
    }
    if (report.cpu) {
      const c = report.cpu;
      for (const r of c.rounds) console.log(`  CPU ${r.height}p: app ${(r.app * 100).toFixed(1)} %, bare page ${(r.bare * 100).toFixed(1)} % of a core, ratio ${r.ratio.toFixed(2)}`);
      console.log(`  CPU ratio (median of rounds) ${c.ratio.toFixed(2)}; goal ≤ ${c.goalRatio}`);
      console.log(`  PSS while playing 1080p under the driver: at most ${c.pssMaxMB.toFixed(0)} MB; goal ≤ ${c.goalPssMB} MB`);
    }
    if (report.memory) {
      const m = report.memory;
      console.log(`  PSS while playing 1080p without the driver (the app as users run it): median ${m.median.toFixed(0)} MB, at most ${m.max.toFixed(0)} MB; goal ≤ ${m.goalMB} MB`);
    }
    if (report.soak) {
      const s = report.soak;
      console.log(`  soak ${s.minutes} min: PSS ${s.at2MinMB.toFixed(0)} MB after 2 min, ${s.endMB.toFixed(0)} MB at the end (${(s.change * 100).toFixed(1)} %); goal within ±10 %`);
    }
    for (const p of report.firstPress ?? []) {
      console.log(`  first press after an app start${p.name ? `, ${p.name}` : ""} (${p.first.runs.length} starts): median ${p.first.median.toFixed(0)} ms (${p.first.min.toFixed(0)}–${p.first.max.toFixed(0)}); later press: median ${p.later.median.toFixed(0)} ms (${p.later.min.toFixed(0)}–${p.later.max.toFixed(0)})`);
      console.log(`    first / later ratio ${p.ratio.toFixed(2)}; goal ≤ ${p.goals.ratio}`);
      console.log(`    slowest press ${p.slowest.toFixed(0)} ms = ${p.slowestRatio.toFixed(2)} × the later median; goal ≤ ${p.goals.slowestRatio}`);
      console.log(`    stalled-seek rebuilds: ${p.rebuilds} in ${p.openings} openings; goal ${p.goals.rebuilds}`);
      if (p.failures.length) console.log(`    failed starts (left out of the figures): ${p.failures.length}: ${p.failures.map((f) => f.failed).join("; ")}`);
      console.log(`    the first press, ms after it (medians): ${Object.entries(p.breakdown).map(([k, v]) => `${k.replace("velmora:", "")} ${v.toFixed(0)}`).join(", ")}`);
      console.log(`    the later press, ms after it (medians): ${Object.entries(p.laterBreakdown).map(([k, v]) => `${k.replace("velmora:", "")} ${v.toFixed(0)}`).join(", ")}`);
      console.log(`    the first press came ${p.pressAfterPageStart.toFixed(0)} ms after the page began (median)`);
      console.log(`    load average (1/5/15 min) at the series' start: ${p.load.start}; at its end: ${p.load.end}`);
    }
    if (opts.json) fs.writeFileSync(opts.json, JSON.stringify(report, null, 2));
  } finally {
    await d?.quit();
    await stopAll();
    if (!opts.keep) fs.rmSync(tmp, { recursive: true, force: true });
    else console.log(`  kept: ${tmp}`);
  }
}

process.on("SIGINT", () => { void stopAll().then(() => process.exit(130)); });
main().catch(async (e) => {
  console.error(e instanceof Error ? `${e.message}${e.cause ? ` (${e.cause.message ?? e.cause})` : ""}\n${e.stack}` : e);
  await stopAll();
  process.exit(1);
});
