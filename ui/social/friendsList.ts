// The friends list's paging: five friends a page, one button per page, and
// the rule that a page asked for again is not reloaded while the list holds
// entries.
export const FRIENDS_PAGE_SIZE = 5;

/** The numbers shown on the page strip for `count` friends. */
export function pageButtons(count: number): number[] {
  const pages = Number.isFinite(count) && count > 0 ? Math.ceil(count / FRIENDS_PAGE_SIZE) : 0;
  return Array.from({ length: pages }, (_, i) => i + 1);
}

/** Whether loading page `page` sends a request. */
export function shouldLoadPage(page: number, lastRequested: number | undefined, entries: number): boolean {
  return !(page === lastRequested && entries > 0);
}
