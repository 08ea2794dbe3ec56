// Plumbing shared by the benchmarks: the processes they start (each ended by
// its own id on the way out), a display and a clocked audio sink, the
// stand-in service, the app's user folders, WebKitWebDriver, and the CPU time
// and memory of a process tree read from /proc.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let prefix = "[bench]";
/** Names the benchmark in its log lines. */
export function setLogName(name) { prefix = `[${name}]`; }
export const log = (...a) => console.error(prefix, ...a);

// ---------------------------------------------------------------------------
// Processes

const started = new Set();

export function start(cmd, args, options = {}) {
  const p = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], detached: true, ...options });
  p.on("error", (e) => log(`${cmd}: ${e.message}`)); // reported; the waiting caller times out or sees the exit
  started.add(p);
  p.on("exit", () => started.delete(p));
  return p;
}

function groupAlive(pgid) {
  try { process.kill(-pgid, 0); return true; } catch { return false; }
}

/** SIGTERM, then SIGKILL after `graceMs`; then whatever is left in its process group. */
export async function stop(p, graceMs = 10_000) {
  if (p.exitCode === null && p.signalCode === null) {
    const exited = new Promise((r) => p.once("exit", r));
    try { p.kill("SIGTERM"); } catch { /* gone */ }
    if ((await Promise.race([exited.then(() => true), sleep(graceMs).then(() => false)])) === false) {
      log(`${path.basename(p.spawnfile)} (${p.pid}) ignored SIGTERM; killing it`);
      try { p.kill("SIGKILL"); } catch { /* gone */ }
      await exited;
    }
  }
  // Helpers of the process (web content processes and the like) that outlive it.
  for (let i = 0; i < 50 && groupAlive(p.pid); i++) await sleep(20);
  if (groupAlive(p.pid)) {
    try { process.kill(-p.pid, "SIGKILL"); } catch { /* gone */ }
  }
}

export async function stopAll() {
  await Promise.all([...started].map((p) => stop(p, 3000)));
  stopAudio();
}

/** Everything the process writes, as it comes. */
export function collect(p) {
  const out = { text: "" };
  p.stdout?.on("data", (d) => (out.text += d));
  p.stderr?.on("data", (d) => (out.text += d));
  return out;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// ---------------------------------------------------------------------------
// Display and a clocked audio sink (without one, playback runs faster than real time)

/** Starts Xvfb on the first free display from `first` on, unless DISPLAY is set. */
export async function ensureDisplay(first) {
  if (process.env.DISPLAY) return;
  let n = first;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  start("Xvfb", [`:${n}`, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"]);
  process.env.DISPLAY = `:${n}`;
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(50);
  if (!fs.existsSync(`/tmp/.X11-unix/X${n}`)) throw new Error("Xvfb did not start");
  log(`Xvfb on :${n}`);
}

let pulseRuntime;

/** A PulseAudio daemon of its own with a null sink, unless PULSE_SERVER is set. */
export function ensureAudio() {
  if (process.env.PULSE_SERVER) return;
  pulseRuntime = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-pulse-"));
  const r = spawnSync("pulseaudio", ["--daemonize=yes", "--exit-idle-time=-1", "-n",
    "--load=module-null-sink sink_name=null", "--load=module-native-protocol-unix"],
  { env: { ...process.env, XDG_RUNTIME_DIR: pulseRuntime }, stdio: "ignore" });
  if (r.status !== 0) throw new Error("pulseaudio did not start (playback needs a clocked sink)");
  process.env.PULSE_SERVER = `unix:${pulseRuntime}/pulse/native`;
}

function stopAudio() {
  if (!pulseRuntime) return;
  spawnSync("pulseaudio", ["--kill"], { env: { ...process.env, XDG_RUNTIME_DIR: pulseRuntime } });
  pulseRuntime = undefined;
}

// ---------------------------------------------------------------------------
// The stand-in service

/** Starts it on a free port with CORS for the app and `extraOrigin`; gives {proc, origin}. */
export async function startService({ serverBinary, mediaDir }, dataDir, extraOrigin) {
  const p = start(serverBinary, ["--port", "0", "--data", dataDir, "--media", mediaDir,
    "--app-origin", "velmora://app", "--app-origin", extraOrigin]);
  const out = collect(p);
  for (let i = 0; i < 300; i++) {
    const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out.text);
    if (m) return { proc: p, origin: m[1] };
    if (p.exitCode !== null) break;
    await sleep(100);
  }
  throw new Error(`the stand-in service did not start:\n${out.text}`);
}

// ---------------------------------------------------------------------------
// The real app's user: own data, runtime and config folders

export function makeProfile(dir) {
  const p = {
    home: dir,
    dataHome: path.join(dir, "data"),
    runtimeDir: path.join(dir, "run"),
  };
  fs.mkdirSync(p.dataHome, { recursive: true });
  fs.mkdirSync(p.runtimeDir, { recursive: true, mode: 0o700 });
  p.cacheDir = path.join(p.dataHome, "app.velmora.desktop", "cache");
  p.marker = path.join(p.runtimeDir, "app.velmora.desktop.sock");
  return p;
}

/** The app's environment for `profile`, every address pointed at the stand-in service. */
export function profileEnv(profile, service) {
  const env = {
    ...process.env,
    HOME: profile.home,
    XDG_DATA_HOME: profile.dataHome,
    XDG_CONFIG_HOME: path.join(profile.home, "config"),
    XDG_CACHE_HOME: path.join(profile.home, "cache"),
    XDG_RUNTIME_DIR: profile.runtimeDir,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    VELMORA_SERVICE: service,
  };
  delete env.VELMORA_BENCH_STDOUT;
  return env;
}

// ---------------------------------------------------------------------------
// WebKitWebDriver

export class Driver {
  static async start(env) {
    const port = await freePort();
    const proc = start("WebKitWebDriver", [`--port=${port}`], { env });
    const d = new Driver(proc, `http://127.0.0.1:${port}`, collect(proc));
    for (let i = 0; i < 100; i++) {
      try { if ((await fetch(`${d.base}/status`)).ok) return d; } catch { /* not up yet */ }
      await sleep(100);
    }
    throw new Error(`WebKitWebDriver did not start:\n${d.out.text}`);
  }

  constructor(proc, base, out) { Object.assign(this, { proc, base, out, session: "" }); }

  async call(method, p, body) {
    const res = await fetch(`${this.base}${p}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A web process stuck in its media pipeline would hold a call open for good.
      signal: AbortSignal.timeout(90_000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${p}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  async open(binary, args) {
    const v = await this.call("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } });
    this.session = v.sessionId;
  }

  execute(script, ...args) { return this.call("POST", `/session/${this.session}/execute/sync`, { script, args }); }
  executeAsync(script, ...args) { return this.call("POST", `/session/${this.session}/execute/async`, { script, args }); }
  navigate(url) { return this.call("POST", `/session/${this.session}/url`, { url }); }
  async screenshot() { return Buffer.from(await this.call("GET", `/session/${this.session}/screenshot`), "base64"); }

  async waitFor(expr, timeoutMs = 20_000, what = expr) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      try {
        last = await this.execute(`return (${expr});`);
        if (last) return last;
      } catch (e) { last = e; }
      await sleep(100);
    }
    const cause = last?.cause ? ` (${last.cause.message ?? last.cause})` : "";
    throw new Error(`timed out waiting for ${what} (last: ${String(last)}${cause})\n${this.out.text.slice(-3000)}`);
  }

  async quit() {
    if (this.session) {
      try { await this.call("DELETE", `/session/${this.session}`); } catch { /* app may be gone */ }
      this.session = "";
    }
    await stop(this.proc, 3000);
  }
}

export async function click(d, selector) {
  const ok = await d.execute("const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;", selector);
  if (!ok) throw new Error(`nothing matches ${selector}`);
}

export async function typeInto(d, selector, value) {
  await d.waitFor(`!!document.querySelector(${JSON.stringify(selector)})`);
  await d.execute(`const el = document.querySelector(arguments[0]); el.focus(); el.value = arguments[1];
    el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);
}

// ---------------------------------------------------------------------------
// A process tree's CPU time and memory. Memory is the proportional set size
// (PSS: shared pages split among the processes that map them), from /proc.

export const CLK_TCK = 100; // /proc/PID/stat times are in USER_HZ ticks (100 on Linux)

function readProc(pid, file) {
  try { return fs.readFileSync(`/proc/${pid}/${file}`, "utf8"); } catch { return ""; }
}

/** pid → {ppid, ticks (user + system), comm} of every process. */
export function procTable() {
  const table = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readProc(name, "stat");
    if (!stat) continue; // exited meanwhile
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // after ")": state ppid ... utime(14th field → rest[11]) stime(rest[12])
    table.set(Number(name), { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]), comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) });
  }
  return table;
}

/** The process and all its descendants that are still there. */
export function processTree(rootPid, table = procTable()) {
  const pids = [rootPid];
  for (let i = 0; i < pids.length; i++) for (const [pid, p] of table) if (p.ppid === pids[i]) pids.push(pid);
  return pids.filter((pid) => table.has(pid));
}

export function treeTicks(rootPid) {
  const table = procTable();
  return processTree(rootPid, table).reduce((sum, pid) => sum + table.get(pid).ticks, 0);
}

/** {total, processes: [{pid, name, pss}]} in kB; `mappings` adds each process's largest mappings. */
export function treeMemory(rootPid, mappings = false) {
  const processes = [];
  for (const pid of processTree(rootPid)) {
    const m = /^Pss:\s+(\d+) kB/m.exec(readProc(pid, "smaps_rollup"));
    if (!m) continue;
    const entry = { pid, name: readProc(pid, "comm").trim(), pss: Number(m[1]) };
    if (mappings) entry.mappings = byMapping(readProc(pid, "smaps"));
    processes.push(entry);
  }
  processes.sort((a, b) => b.pss - a.pss);
  return { total: processes.reduce((n, p) => n + p.pss, 0), processes };
}

export const treePssMB = (rootPid) => treeMemory(rootPid).total / 1024;

/** PSS by mapped file (anonymous mappings by their kind), largest first. */
function byMapping(smaps) {
  const sums = new Map();
  let name = "";
  for (const line of smaps.split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) { name = head[1] || "[anon]"; if (name.startsWith("/memfd:")) name = "[memfd]"; continue; }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss) sums.set(name, (sums.get(name) ?? 0) + Number(pss[1]));
  }
  return [...sums].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([file, pss]) => ({ file, pss }));
}
