// Countries in which titles marked `banned` are not offered for watching.
export const RESTRICTED_REGIONS: readonly string[] = ["AZ", "AM", "BY", "KZ", "KG", "MD", "RU", "UA", "TJ", "UZ"];

// An unknown country counts as restricted.
export function isRestrictedRegion(country: string | null | undefined): boolean {
  if (!country) return true;
  return RESTRICTED_REGIONS.includes(String(country).toUpperCase());
}
