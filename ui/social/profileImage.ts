// Preparing and sending a new avatar or banner. An avatar that is not a GIF
// is drawn stretched to exactly 250 × 250 and sent as PNG; a GIF avatar and
// every banner go unchanged.
import { uploadMedia, type MediaKind } from "../core/endpoints";
import { logError } from "../core/log";

export const AVATAR_SIZE = 250;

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

/** The image to send for `kind`; rejects when an avatar can't be decoded or encoded. */
export async function prepareProfileImage(
  kind: MediaKind,
  file: File,
  draw: (file: Blob) => Promise<Blob> = drawAsSquarePng,
): Promise<PreparedImage> {
  if (file.type === "image/gif" || kind === "banner") return { blob: file, filename: file.name || kind };
  return { blob: await draw(file), filename: `${kind}.png` };
}

export type UploadOutcome = "none" | "sent" | "bad-image" | "failed";

/**
 * Prepares and sends the chosen file. "none" when nothing was chosen,
 * "bad-image" when an avatar could not be prepared (nothing is sent),
 * "failed" when the service did not take it.
 */
export async function uploadProfileImage(
  kind: MediaKind,
  file: File | null | undefined,
  draw?: (file: Blob) => Promise<Blob>,
): Promise<UploadOutcome> {
  if (!file) return "none";
  let prepared: PreparedImage;
  try {
    prepared = await prepareProfileImage(kind, file, draw);
  } catch (error) {
    logError(`preparing the ${kind} failed`, error);
    return "bad-image";
  }
  try {
    await uploadMedia(kind, prepared.blob, prepared.filename);
    return "sent";
  } catch (error) {
    logError(`uploading the ${kind} failed`, error);
    return "failed";
  }
}
