// Preparing and sending a new avatar or banner. An avatar that is not a GIF
// is drawn stretched to exactly 250 × 250 and sent as PNG; a GIF avatar and
// every banner go unchanged.
//
// What a file is comes from its content. A file over 20 MB is never read as
// a picture, an avatar is decoded only when its header promises at most
// 40 megapixels (a small file can unpack into gigabytes), and only PNG, JPEG,
// GIF and WebP are taken. The upload is named after its kind and format
// ("avatar.png", "banner.jpg"), never after the user's own file.
import { uploadMedia, type MediaKind } from "../core/endpoints";
import { logError } from "../core/log";
import { PICTURE_TYPES, readPictureInfo } from "./pictureInfo";

export const AVATAR_SIZE = 250;
export const MAX_PICTURE_BYTES = 20 * 1024 * 1024;
export const MAX_AVATAR_PIXELS = 40_000_000;

/** Decodes a picture and draws it at `size` × `size`, giving a PNG. */
export async function drawAsSquarePng(file: Blob, size = AVATAR_SIZE): Promise<Blob> {
  const url = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("no 2d canvas");
    context.drawImage(image, 0, 0, size, size);
    return await new Promise<Blob>((resolve, reject) =>
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("PNG encoding failed"))), "image/png"),
    );
  } finally {
    URL.revokeObjectURL(url);
  }
}

export interface PreparedImage {
  blob: Blob;
  filename: string;
}

function readBytes(file: Blob): Promise<Uint8Array<ArrayBuffer>> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsArrayBuffer(file);
  });
}

/** Why a chosen file is not sent. */
export type Refusal = "too-large" | "unsupported";

/** The image to send for `kind`, or why not; rejects when an avatar can't be decoded or encoded. */
export async function prepareProfileImage(
  kind: MediaKind,
  file: Blob,
  draw: (file: Blob) => Promise<Blob> = drawAsSquarePng,
): Promise<PreparedImage | Refusal> {
  if (file.size > MAX_PICTURE_BYTES) return "too-large";
  const bytes = await readBytes(file);
  const info = readPictureInfo(bytes);
  if (!info) return "unsupported";
  const type = PICTURE_TYPES[info.format];
  const picture = new Blob([bytes], { type: type.mime });
  if (kind === "banner" || info.format === "gif") return { blob: picture, filename: `${kind}.${type.extension}` };
  if (info.width * info.height > MAX_AVATAR_PIXELS) return "too-large";
  return { blob: await draw(picture), filename: `${kind}.png` };
}

export type UploadOutcome = "none" | "sent" | Refusal | "bad-image" | "failed";

/**
 * Prepares and sends the chosen file. "none" when nothing was chosen,
 * "too-large" or "unsupported" when the file is refused, "bad-image" when an
 * avatar could not be prepared (nothing is sent in these cases), "failed"
 * when the service did not take it.
 */
export async function uploadProfileImage(
  kind: MediaKind,
  file: File | null | undefined,
  draw?: (file: Blob) => Promise<Blob>,
): Promise<UploadOutcome> {
  if (!file) return "none";
  let prepared: PreparedImage | Refusal;
  try {
    prepared = await prepareProfileImage(kind, file, draw);
  } catch (error) {
    logError(`preparing the ${kind} failed`, error);
    return "bad-image";
  }
  if (prepared === "too-large" || prepared === "unsupported") {
    logError(`the chosen ${kind} was not sent: ${prepared === "too-large" ? "too large" : "not a PNG, JPEG, GIF or WebP picture"}`);
    return prepared;
  }
  try {
    await uploadMedia(kind, prepared.blob, prepared.filename);
    return "sent";
  } catch (error) {
    logError(`uploading the ${kind} failed`, error);
    return "failed";
  }
}
