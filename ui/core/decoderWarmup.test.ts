import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetDecoderWarmup, warmDecoders, WARMUP_CLIP, WARMUP_GIVE_UP_MS, WARMUP_MARK } from "./decoderWarmup";

const flush = () => new Promise((r) => setTimeout(r, 0));
const warmups = () => [...document.querySelectorAll("video")];

describe("warmDecoders", () => {
  let load: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    resetDecoderWarmup();
    load = vi.fn();
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(load);
    URL.createObjectURL = vi.fn(() => "blob:clip");
    URL.revokeObjectURL = vi.fn();
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    document.body.replaceChildren();
  });

  it.each<[string, (v: HTMLVideoElement) => void, number]>([
    ["its first frame (marked)", (v) => v.dispatchEvent(new Event("loadeddata")), 1],
    ["an error", (v) => v.dispatchEvent(new Event("error")), 0],
  ])("loads the bundled clip once, unseen and muted, and lets it go at %s", async (_name, end, marks) => {
    performance.clearMarks(WARMUP_MARK);
    const fetch = vi.fn(async () => new Response(new Uint8Array([0, 0, 0, 24])));
    vi.stubGlobal("fetch", fetch);
    warmDecoders();
    warmDecoders();
    await flush();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledWith(WARMUP_CLIP);
    const [video] = warmups();
    expect(warmups()).toHaveLength(1);
    expect(video?.getAttribute("src")).toBe("blob:clip");
    expect(video?.muted).toBe(true);
    expect(video?.getAttribute("aria-hidden")).toBe("true");
    expect(video?.style.opacity).toBe("0");
    end(video!);
    expect(warmups()).toHaveLength(0);
    expect(video?.hasAttribute("src")).toBe(false);
    expect(load).toHaveBeenCalledTimes(1);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:clip");
    expect(performance.getEntriesByName(WARMUP_MARK)).toHaveLength(marks);
  });

  it("a clip that shows nothing is given up; a clip that cannot be read leaves nothing behind", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(new Uint8Array([1]))));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    warmDecoders();
    await vi.waitFor(() => expect(warmups()).toHaveLength(1));
    vi.advanceTimersByTime(WARMUP_GIVE_UP_MS);
    expect(warmups()).toHaveLength(0);
    vi.useRealTimers();

    resetDecoderWarmup();
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 404 })));
    warmDecoders();
    await flush();
    await flush();
    expect(warmups()).toHaveLength(0);
    expect(load).toHaveBeenCalledTimes(1);
  });
});
