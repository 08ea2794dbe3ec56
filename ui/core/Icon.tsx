import type { JSX } from "solid-js";

/** A glyph of the rounded Material Symbols font, addressed by its name. */
export function Icon(props: { name: string; class?: string; style?: JSX.CSSProperties }) {
  return (
    <span class={props.class ? `icon ${props.class}` : "icon"} style={props.style} aria-hidden="true">
      {props.name}
    </span>
  );
}
