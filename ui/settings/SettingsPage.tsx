import { createEffect, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { updatePassword } from "../core/endpoints";
import { config, os } from "../core/host";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { internetInfo } from "../core/state";
import {
  altConnection,
  discordActivityShown,
  favouriteTranslation,
  newEpisodeNotices,
  skipsCategory,
  skipTime,
  type Preference,
  type SkipsCategory,
} from "../core/preferences";
import {
  BLOCK_TITLES,
  blockShown,
  highlightMatch,
  PASSWORD_CHANGED,
  PASSWORD_FAILED,
  passwordProblem,
  SETTING_NOT_SAVED,
  SKIPS_CATEGORY_LABELS,
  skipTimeFromField,
  translationSuggestions,
} from "./logic";

/** How long the marking stays off after the filter changed, so its animation plays again. */
export const REMARK_DELAY_MS = 10;

const onOff = (on: boolean) => (on ? "Включено" : "Выключено");

/** "0.5.8 (linux)": the version, or "error" when it can't be had, and the system type. */
export function versionLine(): string {
  let version = "error";
  let type = "";
  try {
    const v = config().version;
    if (typeof v === "string" && v !== "") version = v;
  } catch (error) {
    logError("the application version is not available", error);
  }
  try {
    type = os().type ?? "";
  } catch (error) {
    logError("the system type is not available", error);
  }
  return `${version} (${type})`;
}

export function SettingsPage() {
  const [filter, setFilter] = createSignal("");
  const [marking, setMarking] = createSignal(true);
  let remark: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(remark));
  createEffect(
    on(
      filter,
      () => {
        setMarking(false);
        clearTimeout(remark);
        remark = setTimeout(() => setMarking(true), REMARK_DELAY_MS);
      },
      { defer: true },
    ),
  );

  function Block(props: { index: number; children: JSX.Element }) {
    const title = BLOCK_TITLES[props.index];
    // Hidden blocks stay in the page, so they keep what was typed into them.
    return (
      <section
        class="settings-block"
        data-testid="settings-block"
        data-block={String(props.index)}
        hidden={!blockShown(title, filter())}
      >
          <h3 class="settings-block-title" data-testid="settings-block-title">
            <For each={highlightMatch(title, marking() ? filter() : "")}>
              {(piece) => (piece.marked ? <mark class="settings-mark">{piece.text}</mark> : piece.text)}
            </For>
          </h3>
          {props.children}
          <Show when={unsaved() === props.index}>
            <div class="settings-note settings-unsaved" data-testid="setting-unsaved" role="alert">
              {SETTING_NOT_SAVED}
            </div>
          </Show>
      </section>
    );
  }

  // Connection info: sharp only while pressed.
  const [pressed, setPressed] = createSignal(false);

  // Password.
  const [password, setPassword] = createSignal("");
  const [password2, setPassword2] = createSignal("");
  const [passwordMessage, setPasswordMessage] = createSignal("");
  const [passwordBusy, setPasswordBusy] = createSignal(false);
  let open = true;
  onCleanup(() => (open = false));
  const changePassword = () => {
    if (passwordBusy()) return;
    const entry = password();
    const problem = passwordProblem(entry, password2());
    if (problem) {
      setPasswordMessage(problem);
      return;
    }
    setPasswordMessage("");
    setPasswordBusy(true);
    updatePassword(entry).then(
      () => {
        if (!open) return;
        setPasswordBusy(false);
        setPasswordMessage(PASSWORD_CHANGED);
        setPassword("");
        setPassword2("");
      },
      (error) => {
        logError("password change failed", error);
        if (!open) return;
        setPasswordBusy(false);
        setPasswordMessage(PASSWORD_FAILED);
      },
    );
  };

  // Preferences, each read once when the page opens.
  const [discordOn, setDiscordOn] = createSignal(discordActivityShown.read());
  const [altOn, setAltOn] = createSignal(altConnection.read());
  const [category, setCategory] = createSignal(skipsCategory.read());
  const [favourite, setFavourite] = createSignal(favouriteTranslation.read());
  let favouriteField: HTMLInputElement | undefined;

  // The block whose last change the local store refused, if any.
  const [unsaved, setUnsaved] = createSignal<number | undefined>(undefined);
  /** Stores a block's value; when the store refuses it, says so and gives the value in force. */
  function save<T>(block: number, preference: Preference<T>, value: T): T {
    if (preference.write(value)) {
      setUnsaved(undefined);
      return value;
    }
    setUnsaved(block);
    return preference.read();
  }

  const toggleDiscord = () => setDiscordOn(save(3, discordActivityShown, !discordOn()));
  const toggleAlt = () => setAltOn(save(4, altConnection, !altOn()));
  const chooseCategory = (value: SkipsCategory) => setCategory(save(5, skipsCategory, value));
  const [episodesOn, setEpisodesOn] = createSignal(newEpisodeNotices.read());
  const toggleEpisodes = () => setEpisodesOn(save(8, newEpisodeNotices, !episodesOn()));
  const storeFavourite = (text: string) => {
    const shown = save(7, favouriteTranslation, text);
    setFavourite(shown);
    if (favouriteField && favouriteField.value !== shown) favouriteField.value = shown;
  };
  // An empty favourite field is filled again from the store whenever the filter changes.
  createEffect(
    on(
      filter,
      () => {
        if (favourite() === "") setFavourite(favouriteTranslation.read());
      },
      { defer: true },
    ),
  );

  return (
    <div class="page settings-page" data-page="settings">
      <input
        class="settings-filter"
        data-testid="settings-filter"
        type="text"
        placeholder="Поиск по параметрам"
        spellcheck={false}
        autocomplete="off"
        value={filter()}
        onInput={(event) => {
          const field = event.currentTarget;
          const lower = field.value.toLowerCase();
          if (field.value !== lower) {
            const caret = field.selectionStart;
            field.value = lower;
            if (caret !== null) field.setSelectionRange(caret, caret);
          }
          setFilter(lower);
        }}
      />
      <div class="settings-blocks">
        <Block index={0}>
          <div class="settings-value" data-testid="settings-version">
            {versionLine()}
          </div>
        </Block>
        <Block index={1}>
          <div
            class="settings-connection"
            classList={{ sharp: pressed() }}
            data-testid="settings-connection"
            onPointerDown={() => setPressed(true)}
            onPointerUp={() => setPressed(false)}
            onPointerLeave={() => setPressed(false)}
            onPointerCancel={() => setPressed(false)}
          >
            <div>{`Местоположение: ${internetInfo()?.country ?? ""}, ${internetInfo()?.city ?? ""}`}</div>
            <div>{`IP: ${internetInfo()?.ip ?? ""}`}</div>
          </div>
        </Block>
        <Block index={2}>
          <div class="settings-password">
            <input
              class="settings-input"
              data-testid="password-new"
              type="password"
              autocomplete="new-password"
              placeholder="Введите новый пароль"
              value={password()}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
            <input
              class="settings-input"
              data-testid="password-repeat"
              type="password"
              autocomplete="new-password"
              placeholder="Введите новый пароль еще раз"
              value={password2()}
              onInput={(e) => setPassword2(e.currentTarget.value)}
            />
            <div class="settings-row">
              <button class="settings-button" data-testid="password-submit" onClick={changePassword}>
                Сменить
              </button>
              <Show when={passwordBusy()}>
                <LoadingMark />
              </Show>
            </div>
            <div class="settings-note" data-testid="password-message">
              {passwordMessage()}
            </div>
          </div>
        </Block>
        <Block index={3}>
          <div class="settings-value" data-testid="discord-value">{`Текущее значение: ${onOff(discordOn())}`}</div>
          <button class="settings-button" data-testid="discord-toggle" onClick={toggleDiscord}>
            {discordOn() ? "Выключить" : "Включить"}
          </button>
        </Block>
        <Block index={4}>
          <div class="settings-value" data-testid="alt-value">
            {`Если включено, то в плеере будет использоваться альтернативное соединение. Используйте если испытываете проблемы с воспроизведением видео. Текущее значение: ${onOff(altOn())}`}
          </div>
          <button class="settings-button" data-testid="alt-toggle" onClick={toggleAlt}>
            {altOn() ? "Выключить" : "Включить"}
          </button>
        </Block>
        <Block index={5}>
          <div class="settings-value" data-testid="skips-value">{`Текущее значение: ${SKIPS_CATEGORY_LABELS[category()]}`}</div>
          <div class="settings-row">
            <For each={Object.keys(SKIPS_CATEGORY_LABELS) as SkipsCategory[]}>
              {(value) => (
                <button
                  class="settings-button"
                  classList={{ chosen: category() === value }}
                  data-testid={`skips-${value}`}
                  onClick={() => chooseCategory(value)}
                >
                  {SKIPS_CATEGORY_LABELS[value]}
                </button>
              )}
            </For>
          </div>
        </Block>
        <Block index={6}>
          <div class="settings-value">
            Количество секунд на которое будет перематывать кнопка для самостоятельной перемотки опенинга
          </div>
          {/* Empty while it has the focus (an empty field stores nothing); on
              leaving it, it shows the value in force. */}
          <input
            class="settings-input settings-number"
            data-testid="skip-time"
            type="number"
            min="10"
            max="300"
            step="5"
            placeholder="Введите кол-во секунд"
            value={String(skipTime.read())}
            onInput={(e) => {
              const field = e.currentTarget;
              const seconds = skipTimeFromField(field.value);
              if (seconds === undefined) return;
              if (save(6, skipTime, seconds) !== seconds) field.value = String(skipTime.read());
            }}
            onBlur={(e) => (e.currentTarget.value = String(skipTime.read()))}
          />
        </Block>
        <Block index={7}>
          <div class="settings-value">
            Если вы укажите свою любимую озвучку, то плеер станет ее выбирать автоматически
          </div>
          <input
            ref={favouriteField}
            class="settings-input"
            data-testid="fav-trans"
            type="text"
            spellcheck={false}
            autocomplete="off"
            placeholder="Начните писать"
            value={favourite()}
            onInput={(e) => storeFavourite(e.currentTarget.value)}
          />
          <Show when={favourite() !== ""}>
            <div class="settings-row settings-suggestions">
              <For each={translationSuggestions(favourite())}>
                {(name) => (
                  <button class="settings-button settings-suggestion" data-testid="fav-suggestion" onClick={() => storeFavourite(name)}>
                    {name}
                  </button>
                )}
              </For>
            </div>
          </Show>
        </Block>
        <Block index={8}>
          <div class="settings-value" data-testid="episode-notifications-value">
            {`Когда в библиотеке выходит новая серия, приложение сообщит о ней. Текущее значение: ${onOff(episodesOn())}`}
          </div>
          <button class="settings-button" data-testid="episode-notifications-toggle" onClick={toggleEpisodes}>
            {episodesOn() ? "Выключить" : "Включить"}
          </button>
        </Block>
      </div>
    </div>
  );
}
