// The first play of an app run pays once for loading the media decoders
// (GStreamer's libav plugin with its libraries): a quarter of a second on the
// project machine, inside the start's first seek. So once a title page has
// its episodes (a press may come next), and at the latest at the press, a
// tiny bundled clip (assets/public/decoder-warmup.mp4: two black 16×16
// frames and a moment of silence, H.264 and AAC like the streams) is loaded
// into an unseen, muted element that never plays. Its pipeline loads the
// decoders, and is taken down again at its first frame; the first play finds
// them loaded. The home page never loads them.
import { logInfo } from "./log";

/** The bundled clip. */
export const WARMUP_CLIP = "/decoder-warmup.mp4";
/** Marked when the clip has shown its first frame (its decoders are loaded). */
export const WARMUP_MARK = "velmora:decoders-loaded";
/** A clip that has shown nothing by then is given up. */
export const WARMUP_GIVE_UP_MS = 5000;

let warmed = false;

/** Loads the decoders once per run, in the background (`doc`: for tests). */
export function warmDecoders(doc: Document = document): void {
  if (warmed) return;
  warmed = true;
  const video = doc.createElement("video");
  // In the page (the pipeline only sets itself up for an element in one), unseen.
  Object.assign(video.style, {
    position: "fixed",
    left: "0",
    top: "0",
    width: "1px",
    height: "1px",
    opacity: "0",
    pointerEvents: "none",
  });
  video.muted = true;
  video.preload = "auto";
  video.setAttribute("aria-hidden", "true");
  let timer: ReturnType<typeof setTimeout> | undefined;
  let url: string | undefined;
  let finished = false;
  /** `reason`: the media's event, a failed read, or nothing when given up. */
  const done = (reason?: unknown) => {
    if (finished) return;
    finished = true;
    const what = reason instanceof Event ? reason.type : String(reason ?? "given up");
    if (what === "loadeddata") performance.mark(WARMUP_MARK);
    else logInfo("the decoders' warm-up clip showed nothing", what);
    clearTimeout(timer);
    video.removeEventListener("loadeddata", done);
    video.removeEventListener("error", done);
    video.remove();
    if (!url) return;
    // Without its source the element lets go of its pipeline.
    video.removeAttribute("src");
    video.load();
    URL.revokeObjectURL(url);
  };
  timer = setTimeout(() => done(), WARMUP_GIVE_UP_MS);
  // The media pipeline reads no address of the app's own scheme: the clip is
  // handed to it as a blob.
  fetch(WARMUP_CLIP)
    .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(`HTTP ${r.status}`))))
    .then((bytes) => {
      if (finished) return;
      url = URL.createObjectURL(new Blob([bytes], { type: "video/mp4" }));
      video.addEventListener("loadeddata", done);
      video.addEventListener("error", done);
      doc.body.appendChild(video);
      video.src = url;
    })
    .catch(done);
}

/** For tests: the next call warms again. */
export function resetDecoderWarmup(): void {
  warmed = false;
}
