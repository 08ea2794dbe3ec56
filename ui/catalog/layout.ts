// Cards per row on the home page blocks: never more than 5, so a block shows
// at most 10 cards (two rows).
export function columnsForWidth(width: number): number {
  if (width <= 500) return 1;
  if (width <= 900) return 2;
  if (width <= 1500) return 3;
  if (width <= 1900) return 4;
  return 5;
}

// Cards per row of a card grid. Above 2216 px the grid holds six cards a row
// (each at most 400 px wide), even though a home block still shows only
// 2 × columnsForWidth cards.
export function gridColumnsForWidth(width: number): number {
  if (width <= 1900) return columnsForWidth(width);
  if (width <= 2216) return 5;
  return 6;
}

export function cardsPerBlock(width: number): number {
  return 2 * columnsForWidth(width);
}

export const GRID_GAP_PX = 15;
export const MAX_CARD_WIDTH_PX = 400;
// Width assumed until the window has been measured.
export const DEFAULT_WINDOW_WIDTH = 1024;
