// The downloads page: episodes kept on disk for watching without a connection.
import "./downloads.css";

export { DownloadsPage } from "./DownloadsPage";
