// What a picture file is, read from its first bytes rather than its name or
// the type the system guessed: the format and, from its header, the size it
// would take once decoded.

export type PictureFormat = "png" | "jpeg" | "gif" | "webp";

export interface PictureInfo {
  format: PictureFormat;
  width: number;
  height: number;
}

export const PICTURE_TYPES: Record<PictureFormat, { mime: string; extension: string }> = {
  png: { mime: "image/png", extension: "png" },
  jpeg: { mime: "image/jpeg", extension: "jpg" },
  gif: { mime: "image/gif", extension: "gif" },
  webp: { mime: "image/webp", extension: "webp" },
};

const startsWith = (b: Uint8Array, at: number, bytes: readonly number[]) =>
  b.length >= at + bytes.length && bytes.every((v, i) => b[at + i] === v);
const ascii = (text: string) => [...text].map((c) => c.charCodeAt(0));
const be16 = (b: Uint8Array, at: number) => (b[at] << 8) | b[at + 1];
const le16 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const le24 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) >>> 0) + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);

function png(b: Uint8Array): PictureInfo | undefined {
  if (!startsWith(b, 0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) || !startsWith(b, 12, ascii("IHDR"))) return undefined;
  if (b.length < 24) return undefined;
  return { format: "png", width: be32(b, 16), height: be32(b, 20) };
}

function gif(b: Uint8Array): PictureInfo | undefined {
  if (!startsWith(b, 0, ascii("GIF87a")) && !startsWith(b, 0, ascii("GIF89a"))) return undefined;
  if (b.length < 10) return undefined;
  return { format: "gif", width: le16(b, 6), height: le16(b, 8) };
}

// Start-of-frame markers: baseline, extended, progressive, lossless, with
// either entropy coding (not DHT 0xC4, JPG 0xC8 or DAC 0xCC).
const SOF = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf]);

function jpeg(b: Uint8Array): PictureInfo | undefined {
  if (!startsWith(b, 0, [0xff, 0xd8])) return undefined;
  let at = 2;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return undefined;
    const marker = b[at + 1];
    if (marker === 0xff) {
      at++; // fill byte
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2; // no length
      continue;
    }
    if (marker === 0xd9 || marker === 0xda) return undefined; // end, or image data before any frame header
    const length = be16(b, at + 2);
    if (length < 2) return undefined;
    if (SOF.has(marker)) {
      if (at + 9 > b.length) return undefined;
      return { format: "jpeg", width: be16(b, at + 7), height: be16(b, at + 5) };
    }
    at += 2 + length;
  }
  return undefined;
}

function webp(b: Uint8Array): PictureInfo | undefined {
  if (!startsWith(b, 0, ascii("RIFF")) || !startsWith(b, 8, ascii("WEBP"))) return undefined;
  if (startsWith(b, 12, ascii("VP8X")) && b.length >= 30) {
    return { format: "webp", width: le24(b, 24) + 1, height: le24(b, 27) + 1 };
  }
  if (startsWith(b, 12, ascii("VP8L")) && b.length >= 25 && b[20] === 0x2f) {
    const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
    return { format: "webp", width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (startsWith(b, 12, ascii("VP8 ")) && b.length >= 30 && startsWith(b, 23, [0x9d, 0x01, 0x2a])) {
    return { format: "webp", width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
  }
  return undefined;
}

/** The picture's format and size by its header; undefined when it is none of the four or the header is broken. */
export function readPictureInfo(bytes: Uint8Array): PictureInfo | undefined {
  const info = png(bytes) ?? jpeg(bytes) ?? gif(bytes) ?? webp(bytes);
  if (!info || info.width <= 0 || info.height <= 0) return undefined;
  return info;
}
