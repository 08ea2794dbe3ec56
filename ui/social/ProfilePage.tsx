import { createEffect, createSignal, on, onCleanup, Show } from "solid-js";
import type { Presence, User } from "../core/api-types";
import type { MediaKind } from "../core/endpoints";
import { Icon } from "../core/Icon";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { avatarUrl, bannerUrl, reloadMedia, shownMediaUrl } from "../core/media";
import { pageProps, userInfo } from "../core/state";
import { FriendStatusButton } from "./FriendStatusButton";
import { ActivityLine, levelOf } from "./ActivityLine";
import { presenceActivity } from "./presence";
import { uploadProfileImage, type UploadOutcome } from "./profileImage";
import { fetchPresence, fetchUser } from "./service";
import { findCachedUser, storeCachedUser } from "./userCache";

export const OWN_NAME_HINT = "это ваше имя пользователя";
export const UPLOAD_FAILED: Record<MediaKind, string> = {
  avatar: "Не удалось загрузить аватар",
  banner: "Не удалось загрузить баннер",
};
export const BAD_IMAGE = "Не удалось прочитать изображение";
export const TOO_LARGE = "Файл слишком большой";
export const UNSUPPORTED_FORMAT = "Этот формат не поддерживается";

const REFUSED: Partial<Record<UploadOutcome, string>> = {
  "bad-image": BAD_IMAGE,
  "too-large": TOO_LARGE,
  unsupported: UNSUPPORTED_FORMAT,
};

const wantedName = (): string => {
  const name: unknown = pageProps()?.username;
  return typeof name === "string" ? name : "";
};

/** A picture the own profile can replace: the veil with an image icon shows on hover. */
function ImagePicker(props: { kind: MediaKind; accept: string; onFile: (file: File | undefined) => void }) {
  return (
    <label class="image-picker" data-testid={`${props.kind}-picker`}>
      <input
        type="file"
        accept={props.accept}
        data-testid={`${props.kind}-input`}
        aria-label={props.kind === "avatar" ? "Загрузить аватар" : "Загрузить баннер"}
        onChange={(e) => {
          const input = e.currentTarget;
          const file = input.files?.[0];
          input.value = ""; // choosing the same file again is a new choice
          props.onFile(file);
        }}
      />
      <span class="image-picker-veil">
        <Icon name="image" />
      </span>
    </label>
  );
}

export function ProfilePage() {
  let open = true;
  onCleanup(() => (open = false));

  const [profile, setProfile] = createSignal<User | undefined>(undefined);
  const [presence, setPresence] = createSignal<Presence[] | undefined>(undefined);
  const [uploadMessage, setUploadMessage] = createSignal("");
  let presenceAsked = false;

  // The profile follows the page properties and the signed-in user.
  let loadCount = 0;
  createEffect(
    on([wantedName, userInfo], ([name, me]) => {
      const load = ++loadCount;
      if (name === "") return; // the loading mark stays
      if (me && name === me.username) {
        setProfile(me);
        return;
      }
      // Only answers for the user still asked for may change the page.
      const current = () => open && load === loadCount;
      let fresh = false;
      void findCachedUser(name).then((cached) => {
        if (cached && !fresh && current()) setProfile(cached);
      });
      fetchUser(name).then(
        (user) => {
          void storeCachedUser(user); // kept even when the page has closed
          if (!current()) return;
          fresh = true;
          setProfile(user);
        },
        (error) => logError(`profile of ${name} failed`, error),
      );
    }),
  );

  // The presence, once per opening, as soon as there is a profile.
  createEffect(() => {
    const user = profile();
    if (!user || presenceAsked) return;
    presenceAsked = true;
    fetchPresence([user.username]).then(
      (list) => open && setPresence(list),
      (error) => logError(`presence of ${user.username} failed`, error),
    );
  });

  const isOwn = () => {
    const user = profile();
    const me = userInfo();
    return !!user && !!me && user.id === me.id;
  };
  const showStatusButton = () => {
    const user = profile();
    const me = userInfo();
    return !!user && !!me && user.username !== me.username;
  };

  // Uploads run one after another, so the picture chosen last is the one the
  // media host keeps and the page shows.
  let uploads: Promise<void> = Promise.resolve();
  const upload = (kind: MediaKind, username: string) => (file: File | undefined) =>
    (uploads = uploads
      .then(() => uploadOne(kind, username, file))
      .catch((error) => logError(`the ${kind} upload failed`, error)));
  const uploadOne = async (kind: MediaKind, username: string, file: File | undefined) => {
    setUploadMessage("");
    const outcome = await uploadProfileImage(kind, file);
    if (outcome === "none") return;
    if (outcome !== "sent") {
      if (open) setUploadMessage(REFUSED[outcome] ?? UPLOAD_FAILED[kind]);
      return;
    }
    // The new picture shows at once, here and in the navigation bar.
    const url = kind === "avatar" ? avatarUrl(username) : bannerUrl(username);
    reloadMedia(url);
  };

  return (
    <div class="page social-page profile-page" data-page="profile">
      <Show
        when={profile()}
        fallback={
          <div class="social-loading profile-loading">
            <LoadingMark />
          </div>
        }
      >
        {(user) => (
          <div class="profile" data-testid="profile" data-username={user().username}>
            <div class="profile-banner" data-testid="profile-banner">
              <img
                src={shownMediaUrl(bannerUrl(user().username))}
                alt=""
                draggable={false}
                onLoad={(e) => e.currentTarget.classList.remove("missing")}
                onError={(e) => e.currentTarget.classList.add("missing")}
              />
              <Show when={isOwn()}>
                <ImagePicker kind="banner" accept="image/png, image/jpeg, image/webp" onFile={upload("banner", user().username)} />
              </Show>
            </div>
            <div class="profile-head">
              <div class="profile-avatar" data-testid="profile-avatar">
                <img
                  src={shownMediaUrl(avatarUrl(user().username))}
                  alt=""
                  draggable={false}
                  onLoad={(e) => e.currentTarget.classList.remove("missing")}
                  onError={(e) => e.currentTarget.classList.add("missing")}
                />
                <Show when={isOwn()}>
                  <ImagePicker kind="avatar" accept="image/*" onFile={upload("avatar", user().username)} />
                </Show>
              </div>
              <div class="profile-info">
                <div class="profile-name" data-testid="profile-name">
                  <span class="profile-at">@</span>
                  <span>{user().username}</span>
                  <Show when={isOwn()}>
                    <span class="profile-hint" data-testid="profile-hint">
                      <Icon name="arrow_back" />
                      {OWN_NAME_HINT}
                    </span>
                  </Show>
                </div>
                <div class="profile-activity" data-testid="profile-activity">
                  <ActivityLine activity={presenceActivity(presence())} />
                </div>
                <Show when={uploadMessage()}>
                  <div class="profile-upload-error" data-testid="upload-error" role="alert">
                    {uploadMessage()}
                  </div>
                </Show>
                <Show when={showStatusButton()}>
                  <div class="profile-buttons">
                    <FriendStatusButton user={user()} />
                  </div>
                </Show>
              </div>
            </div>
            <Show when={levelOf(user()) !== undefined}>
              <div class="profile-cards">
                <div class="profile-card" data-testid="level-card">
                  {/* Drawn by the style sheet: a backdrop, not text to read. */}
                  <span class="profile-card-word" aria-hidden="true" data-word="Уровень" />
                  <div class="profile-card-line">
                    <span>Уровень</span>
                    <span class="profile-card-value" data-testid="profile-level">
                      {String(levelOf(user()))}
                    </span>
                  </div>
                </div>
              </div>
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}
