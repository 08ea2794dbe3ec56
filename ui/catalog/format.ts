// Text of the age tag on a title card, or null for no tag. "g" (all ages) reads
// "0+"; codes nobody knows show no tag rather than an empty one.
export function ratingTag(rating: unknown): string | null {
  if (typeof rating !== "string") return null;
  switch (rating.toLowerCase()) {
    case "pg":
    case "pg_13":
      return "13+";
    case "r":
    case "r_plus":
    case "rx":
      return "18+";
    case "g":
      return "0+";
    default:
      return null;
  }
}

// Second "_"-separated piece of a season text ("fall_2023" → "2023").
export function seasonPart(season: unknown): string {
  if (typeof season !== "string") return "";
  return season.split("_")[1] ?? "";
}

export function genreLine(genres: unknown): string {
  if (!Array.isArray(genres)) return "";
  return genres
    .slice(0, 2)
    .map((genre) => (genre && typeof genre === "object" ? String((genre as { name?: unknown }).name ?? "") : ""))
    .filter((name) => name !== "")
    .join("/");
}
