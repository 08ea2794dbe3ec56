/** A pointer's share of an element's width, 0..1. */
export function pointerShare(el: HTMLElement, clientX: number): number {
  const r = el.getBoundingClientRect();
  if (r.width <= 0) return 0;
  return Math.min(1, Math.max(0, (clientX - r.left) / r.width));
}
