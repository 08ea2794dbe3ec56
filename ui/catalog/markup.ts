// Descriptions arrive with bracket markup: "[[text]]" shows as its text, any
// other "[...]" tag is dropped together with its content, and stray brackets
// are dropped. The alternatives are tried in this order at every position,
// left to right, without overlapping matches.
const MARKUP = /\[\[([^\]]+)\]\]|\[[^\]]*\]|\[|\]/g;

export function stripMarkup(text: string | null | undefined): string {
  if (!text) return "";
  return String(text).replace(MARKUP, (_match, inner: string | undefined) => inner ?? "");
}
