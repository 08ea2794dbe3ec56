// The external player page ("player-kodik").
import "./kodik.css";

export { KodikPage, EXTERNAL_SAVE_INTERVAL_MS } from "./KodikPage";
