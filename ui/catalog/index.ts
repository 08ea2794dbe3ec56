// The catalogue: home page, title page, search and library, with the title
// card and cache they share.
import "./catalog.css";

export { HomePage } from "./HomePage";
export { TitlePage } from "./TitlePage";
export { SearchPage } from "./SearchPage";
export { LibraryPage } from "./LibraryPage";
export { TitleCard, TitleGrid } from "./TitleCard";
export { findCachedTitle, storeCachedTitle, mergeCachedTitles } from "./titleCache";
export { addRecentSearch, loadRecentSearches, removeRecentSearch } from "./recentSearches";
export { stripMarkup } from "./markup";
export { columnsForWidth } from "./layout";
export { darkenColor } from "./color";
export { isRestrictedRegion } from "./region";
