const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

// "rgb(R, G, B)" of the colour with every channel lowered by round(2.55 × p),
// halves rounded up. "" when the colour or the percentage is missing, empty,
// zero or not of the form "#rrggbb".
export function darkenColor(color: string | null | undefined, percent: number | null | undefined): string {
  if (!color || !percent || !Number.isFinite(percent)) return "";
  if (!HEX_COLOR.test(color)) return "";
  const value = parseInt(color.slice(1), 16);
  // 255 × p is exact for whole percentages, so 2.55 × 30 is exactly 76.5 here.
  const d = Math.floor((255 * percent) / 100 + 0.5);
  const channel = (shift: number) => Math.max(0, ((value >> shift) & 0xff) - d);
  return `rgb(${channel(16)}, ${channel(8)}, ${channel(0)})`;
}

export const BLACK = "#000000";

export function toHexColor(r: number, g: number, b: number): string {
  const hex = (v: number) => Math.max(0, Math.min(255, Math.round(v))).toString(16).padStart(2, "0");
  return `#${hex(r)}${hex(g)}${hex(b)}`;
}

// Size at which a poster is sampled for its average colour: 100 px along the
// longer side, unless that would enlarge the picture or make a side shorter
// than 10 px, in which case the natural size is used.
export function posterSampleSize(width: number, height: number): { width: number; height: number } {
  let w: number;
  let h: number;
  if (width > height) {
    w = 100;
    h = Math.round((100 * height) / width);
  } else {
    h = 100;
    w = Math.round((100 * width) / height);
  }
  if (w > width || h > height || w < 10 || h < 10) return { width, height };
  return { width: w, height: h };
}

// Alpha-weighted root-mean-square of each channel over RGBA pixel data.
export function averageColor(pixels: ArrayLike<number>): string {
  let r = 0;
  let g = 0;
  let b = 0;
  let alpha = 0;
  for (let i = 0; i + 3 < pixels.length; i += 4) {
    const a = pixels[i + 3];
    r += pixels[i] * pixels[i] * a;
    g += pixels[i + 1] * pixels[i + 1] * a;
    b += pixels[i + 2] * pixels[i + 2] * a;
    alpha += a;
  }
  if (alpha === 0) return BLACK;
  return toHexColor(Math.sqrt(r / alpha), Math.sqrt(g / alpha), Math.sqrt(b / alpha));
}

// Average colour of a loaded picture. Black when its pixels can't be read
// (zero size, or a picture from another origin without CORS approval).
export function imageAverageColor(image: HTMLImageElement): string {
  try {
    const naturalWidth = image.naturalWidth;
    const naturalHeight = image.naturalHeight;
    if (!naturalWidth || !naturalHeight) throw new Error("poster has no size");
    const size = posterSampleSize(naturalWidth, naturalHeight);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) throw new Error("no 2d canvas");
    context.imageSmoothingEnabled = false;
    context.drawImage(image, 0, 0, size.width, size.height);
    return averageColor(context.getImageData(0, 0, size.width, size.height).data);
  } catch (error) {
    console.error("poster colour could not be read:", error);
    return BLACK;
  }
}
