// The settings page.
import "./settings.css";

export { SettingsPage } from "./SettingsPage";
export { highlightMatch, passwordProblem, translationSuggestions } from "./logic";
