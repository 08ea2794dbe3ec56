import { createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import { DEFAULT_WINDOW_WIDTH } from "./layout";

/** The window's inner width, followed while the calling component is shown. */
export function createWindowWidth(): Accessor<number> {
  const [width, setWidth] = createSignal(DEFAULT_WINDOW_WIDTH);
  onMount(() => {
    const read = () => setWidth(window.innerWidth);
    read();
    window.addEventListener("resize", read);
    onCleanup(() => window.removeEventListener("resize", read));
  });
  return width;
}
