// Time texts shared by the title page, the player and the friends list.

// Seconds as "mm:ss", or "hh:mm:ss" from one hour on; "~" for a negative or
// non-numeric value. Fractions of a second are dropped.
export function formatTime(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "~";
  const total = Math.floor(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  const two = (v: number) => String(v).padStart(2, "0");
  return hours > 0 ? `${two(hours)}:${two(minutes)}:${two(secs)}` : `${two(minutes)}:${two(secs)}`;
}
