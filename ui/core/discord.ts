// The activity line in the user's Discord client, sent through the host
// unless the user switched the display off.
import { config, invoke } from "./host";
import { discordActivityShown } from "./preferences";

const LARGE_IMAGE = "your_image_key";

/** Sends one activity; never fails towards the caller. */
export async function updateDiscordActivity(details: string, state: string): Promise<void> {
  try {
    if (!discordActivityShown.read()) return;
    const answer = await invoke("update_rich_presence", { details, stateText: state, largeImage: LARGE_IMAGE });
    console.info("Rich Presence обновлён:", answer);
  } catch (error) {
    console.error("Ошибка обновления Rich Presence:", error instanceof Error ? error.message : error);
  }
}

/** The state line of the home page: "на " and the public site's host name. */
export function homeActivityState(): string {
  let hostname = "";
  try {
    hostname = new URL(config().siteUrl).hostname;
  } catch (error) {
    console.error("the public site address is not usable:", error);
  }
  return `на ${hostname}`;
}

export const HOME_ACTIVITY_DETAILS = "Смотрит аниме в 4К";
