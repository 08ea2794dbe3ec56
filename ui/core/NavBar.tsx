import { For, Show } from "solid-js";
import { Icon } from "./Icon";
import { avatarUrl, shownMediaUrl } from "./media";
import { signOut } from "./session";
import { currentPage, setPage, setPageProps, userInfo } from "./state";

const BUTTONS = [
  { page: "search", icon: "search", label: "Поиск" },
  { page: "index", icon: "home", label: "Главная" },
  { page: "my", icon: "bookmark", label: "Библиотека" },
  { page: "friends", icon: "group_search", label: "Друзья" },
  { page: "downloads", icon: "download", label: "Загрузки" },
] as const;

function UserBlock() {
  const openProfile = () => {
    const u = userInfo();
    if (!u) return;
    setPageProps({ username: u.username });
    setPage("profile");
  };
  const openSettings = (e: MouseEvent) => {
    e.stopPropagation();
    const u = userInfo();
    if (!u) return;
    setPageProps({ username: u.username });
    setPage("settings");
  };
  const logout = (e: MouseEvent) => {
    e.stopPropagation();
    signOut();
  };
  return (
    <Show when={userInfo()}>
      {(user) => (
        <div class="user-block nav-reveal" data-testid="user-block" onClick={openProfile}>
          <img
            class="user-avatar"
            src={shownMediaUrl(avatarUrl(user().username))}
            alt=""
            draggable={false}
            onLoad={(e) => e.currentTarget.classList.remove("missing")}
            onError={(e) => e.currentTarget.classList.add("missing")}
          />
          {/* The keyboard's way to the profile; a press here reaches the block's own. */}
          <div class="user-text" role="button" tabIndex={0}>
            <div class="user-name" data-testid="user-name">
              {user().username}
            </div>
            <div class="user-level" data-testid="user-level">{`${user().level} уровень`}</div>
          </div>
          <div class="user-actions">
            <button class="user-settings" data-testid="nav-settings" aria-label="Настройки" onClick={openSettings}>
              <Icon name="settings" />
            </button>
            <button class="user-logout" data-testid="nav-logout" aria-label="Выйти" onClick={logout}>
              <Icon name="logout" />
            </button>
          </div>
        </div>
      )}
    </Show>
  );
}

/**
 * The navigation bar at the left edge; widens while the pointer is over it.
 * Collapsed it shows only the page buttons' icons: their labels and the
 * whole user block are scaled to nothing until it widens.
 */
export function NavBar() {
  return (
    <nav class="navbar" data-testid="navbar">
      <div class="navbar-group" />
      <div class="navbar-group navbar-buttons">
        <For each={BUTTONS}>
          {(b) => (
            <button
              class="nav-button"
              classList={{ active: currentPage() === b.page }}
              data-testid={`nav-${b.page}`}
              onClick={() => setPage(b.page)}
            >
              <Icon name={b.icon} />
              <span class="nav-label nav-reveal">{b.label}</span>
            </button>
          )}
        </For>
      </div>
      <div class="navbar-group navbar-user">
        <UserBlock />
      </div>
    </nav>
  );
}
