import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { resetRequestHook, setRequestHook } from "../core/api";
import { installFakeHost, removeFakeHost, until } from "../testing/fakeHost";
import { startTestService, type Reply, type SeenRequest, type TestService } from "../testing/testService";
import { isStreamAddress, qualityLabel, resolveSources } from "./sources";

const TEAM = "Alt.Test"; // the secondary source's team
const OWN = "kodik/additional/7/3";
const OUTSIDE = "videos/sources/7/3";

let server: TestService;

beforeAll(async () => {
  server = await startTestService();
});
afterAll(() => server.close());

beforeEach(() => {
  server.seen.length = 0;
  server.routes.clear();
  installFakeHost({ config: { apiBase: server.apiBase, secondarySource: "alt.test" } });
  setRequestHook(async () => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  resetRequestHook();
  removeFakeHost();
  localStorage.clear();
  vi.restoreAllMocks();
});

const own = (quality: number | string, extra: Record<string, unknown> = {}) => ({
  quality,
  src: `https://own/${quality}.m3u8`,
  uploader: "kate",
  translation: "AniDUB",
  ...extra,
});

/** The service's answers: own uploads, and outside sources by `source`. */
function serve(ownReply: Reply, outside: Record<string, Reply> = {}) {
  server.routes.set(`GET ${OWN}`, () => ownReply);
  server.routes.set(`GET ${OUTSIDE}`, (r: SeenRequest) => {
    const name = r.query.get("source") ?? "";
    return outside[name] ?? { json: [{ quality: 720, src: `https://${name}/720.m3u8`, srcName: name }] };
  });
  server.routes.set("POST reports/catch/", () => ({ status: 200 }));
}

const asked = () => server.seen.filter((r) => r.method === "GET").map((r) => (r.path === OWN ? "own" : r.query.get("source")));
const reports = () => server.seenAt("reports/catch/").map((r) => JSON.parse(r.body) as { classification: string; error: string });

describe("resolveSources", () => {
  it.each([
    { name: "own 1080: one request, the own list", ownQ: [1080, 480], tr: "AniDUB", asks: ["own"], result: [1080, 480] },
    { name: "own 576, another team: one request", ownQ: [576], tr: "AniDUB", asks: ["own"], result: [576] },
    { name: "own 576, the secondary team: secondary, no Kodik", ownQ: [576], tr: TEAM, asks: ["own", "alt.test"], result: [720, 576] },
    { name: "own 480, another team: Kodik, no secondary", ownQ: [480], tr: "AniDUB", asks: ["own", "kodik"], result: [720, 480] },
    { name: "the team matched in any letter case", ownQ: [480], tr: "ALT.TEST", asks: ["own", "alt.test"], result: [720, 480] },
    { name: "own 720 on the secondary team: nothing more", ownQ: ["720"], tr: "alt.test", asks: ["own"], result: [720] },
  ])("$name", async ({ ownQ, tr, asks, result }) => {
    serve({ json: ownQ.map((q) => own(q)) });
    const sources = await resolveSources(7, 3, tr, "");
    expect(asked()).toEqual(asks);
    expect(sources.map((s) => s.quality)).toEqual(result);
    expect(reports()).toEqual([]);
  });

  it("tags own and outside records; numeric text is read as a number", async () => {
    serve(
      { json: [own(1440, { extra: 1 }), own("480", { translation: undefined })] },
      { "alt.test": { json: [{ quality: "1080", src: "https://alt/1080.m3u8", srcName: "alt.test", drop: true }] } },
    );
    const sources = await resolveSources(7, 3, TEAM, "");
    expect(sources).toEqual([
      {
        quality: 1440,
        src: "https://own/1440.m3u8",
        uploader: "kate",
        translation: "AniDUB",
        extra: 1,
        srcName: "velmora",
        tags: ["Загрузил: kate", "Ультра", "AniDUB", "AI"],
      },
      { quality: 1080, src: "https://alt/1080.m3u8", srcName: "alt.test", tags: ["Высокое", "Источник: alt.test"] },
      { quality: 480, src: "https://own/480.m3u8", uploader: "kate", srcName: "velmora", tags: ["Загрузил: kate", "Среднее", ""] },
    ]);
  });

  it("sends the translation whole, alt always, the address or the placeholder, a fresh rnd each", async () => {
    serve({ json: [] }, { "alt.test": { json: [] }, kodik: { json: [] } });
    await resolveSources(7, 3, "J&N Union", "");
    localStorage.setItem("player_alt_conn", "true");
    await resolveSources(7, 3, "alt.test", "10.0.0.5");
    const [own1, kodik1, own2, alt2, kodik2] = server.seen;
    expect(own1.target).toBe(`${OWN}?translation=J%26N%20Union&alt=`);
    expect(own2.target).toBe(`${OWN}?translation=alt.test&alt=true`);
    expect(kodik1.target).toMatch(/^videos\/sources\/7\/3\?translation=J%26N%20Union&source=kodik&ip=1\.1\.1\.1&rnd=\d+$/);
    expect(alt2.target).toMatch(/\?translation=alt\.test&source=alt\.test&ip=10\.0\.0\.5&rnd=\d+$/);
    expect(kodik2.query.get("source")).toBe("kodik");
    for (const r of [kodik1, alt2, kodik2]) {
      const rnd = Number(r.query.get("rnd"));
      expect(Number.isInteger(rnd) && rnd >= 0 && rnd <= 999).toBe(true);
    }
    // Each outside request draws its own number.
    const draws = vi.spyOn(Math, "random");
    await resolveSources(7, 3, "alt.test", "");
    expect(draws).toHaveBeenCalledTimes(2);
  });

  it("a failed request is reported once and counts as empty; the later steps still run", async () => {
    serve({ status: 500 }, { "alt.test": { status: 502 }, kodik: { json: [{ quality: 360, src: "https://k/360.mp4", srcName: "kodik" }] } });
    const sources = await resolveSources(7, 3, "Alt.Test", "");
    expect(asked()).toEqual(["own", "alt.test", "kodik"]);
    expect(sources.map((s) => s.src)).toEqual(["https://k/360.mp4"]);
    await until(() => reports().length === 2, "two reports");
    const [ownReport, altReport] = reports();
    expect(ownReport.classification).toBe("v3_get_sources;");
    const parts = ownReport.error.split("; ");
    expect(parts).toHaveLength(3);
    expect(parts[0]).toBe("velmora");
    expect(parts[1]).toContain("500");
    expect(parts[2]).toBe(`${server.apiBase}${OWN}?translation=Alt.Test`);
    expect(altReport).toEqual({ classification: "v3_get_sources;", error: expect.stringMatching(/^alt; .*502/) });
  });

  it("a malformed answer is reported and skipped, bad records dropped, and never fails", async () => {
    serve({ json: { not: "a list" } }, { kodik: { json: [null, { quality: 720 }, { quality: 720, src: "https://k/720.m3u8", srcName: "kodik" }] } });
    const sources = await resolveSources(7, 3, "AniDUB", "");
    expect(sources.map((s) => s.src)).toEqual(["https://k/720.m3u8"]);
    await until(() => reports().length === 1, "one report");
    expect(reports()[0].error).toMatch(/^velmora; .*not a list; /);
  });

  it("all empty gives an empty list; equal qualities keep own, secondary, Kodik order", async () => {
    serve({ json: [] }, { "alt.test": { json: [] }, kodik: { json: [] } });
    expect(await resolveSources(7, 3, "alt.test", "")).toEqual([]);
    serve(
      { json: [own(480)] },
      {
        "alt.test": { json: [{ quality: 480, src: "a", srcName: "alt.test" }] },
        kodik: { json: [{ quality: 480, src: "k", srcName: "kodik" }, { quality: 1080, src: "k2", srcName: "kodik" }] },
      },
    );
    const sources = await resolveSources(7, 3, "alt.test", "");
    expect(sources.map((s) => s.src)).toEqual(["k2", "https://own/480.m3u8", "a", "k"]);
  });
});

describe("qualityLabel", () => {
  it.each([
    [240, "Низкое"],
    [360, "Низкое"],
    [480, "Среднее"],
    [576, "Хорошее"],
    [720, "Хорошее"],
    [1080, "Высокое"],
    [1440, "Ультра"],
    [2160, "Ультра-эпическое"],
    [900, "900"],
  ])("%i → %s", (q, label) => expect(qualityLabel(q)).toBe(label));
});

describe("isStreamAddress", () => {
  it.each([
    ["https://cdn.test/e1/720.m3u8", true],
    ["http://127.0.0.1:8080/media/1.mp4", true],
    ["HTTPS://CDN.TEST/a.m3u8?x=1", true],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)//.mp4", false],
    ["file:///etc/passwd", false],
    ["blob:velmora://app/123", false],
    ["data:video/mp4;base64,AAAA", false],
    ["velm://auth?access=a", false],
    ["velmora://offline/t1-e1-r5/index.m3u8", true],
    ["velmora://offline/../cache/x", false],
    ["velmora://app/index.html", false],
    ["ftp://cdn.test/a.mp4", false],
    ["//cdn.test/a.m3u8", false],
    ["/media/1.mp4", false],
    ["https:///a.m3u8", false],
    [" https://cdn.test/a.m3u8", false],
    ["only_auth", false],
  ])("%j → %s", (src, ok) => {
    expect(isStreamAddress(src)).toBe(ok);
  });
});
