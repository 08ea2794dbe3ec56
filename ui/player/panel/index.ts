// The player's settings panel and its lists.
import "./panel.css";

export { SettingsPanel, PANEL_SIZES, SPEEDS, EXTERNAL_NOTICE } from "./SettingsPanel";
export { EpisodeList, TranslationList } from "./lists";
