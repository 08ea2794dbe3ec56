import { createSignal, Match, Show, Switch } from "solid-js";
import { emailLogin, login, sendEmailCode } from "./endpoints";
import { noteSignInStarted } from "./deeplink";
import { config, openInBrowser, os } from "./host";
import { LoadingMark } from "./LoadingMark";
import { logError } from "./log";
import { currentSessionEpoch, storeSession } from "./session";

export type SignInMode = "browser" | "passwd" | "email" | "menu";

export const ERROR_TEXT = "Ошибка авторизации. Проверьте данные";

/** The code as sent: the first "L", then the first "l", "R" and "r" removed. */
export function prepareEmailCode(code: string): string {
  let out = code;
  for (const letter of ["L", "l", "R", "r"]) {
    const i = out.indexOf(letter);
    if (i >= 0) out = out.slice(0, i) + out.slice(i + 1);
  }
  return out;
}

export function startingMode(osType: string): SignInMode {
  return osType === "windows" ? "browser" : "passwd";
}

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

/**
 * The sign-in screen: by browser, password or e-mail code, and a menu of the
 * three. `onSignedIn` runs after a session was stored.
 */
export function SignIn(props: { onSignedIn: () => unknown }) {
  let osType = "";
  try {
    osType = os().type;
  } catch (err) {
    logError("the operating system type is unknown", err);
  }
  const [mode, setMode] = createSignal<SignInMode>(startingMode(osType));
  const [identity, setIdentity] = createSignal("");
  const [secret, setSecret] = createSignal("");
  const [codeSent, setCodeSent] = createSignal(false);
  const [error, setError] = createSignal(false);
  const [busy, setBusy] = createSignal(false);

  // One request at a time per form: a second Enter or click while the first
  // is under way is ignored. Once a session was stored the forms stay quiet
  // while that session lasts (the screen is about to give way to the pages);
  // should it end at once (the service refuses it), they take input again.
  const inFlight = new Set<string>();
  let storedEpoch: number | undefined;
  const sessionStoredHere = () => storedEpoch !== undefined && storedEpoch === currentSessionEpoch();

  const takeTokens = (pair: unknown) => {
    const p = (pair ?? {}) as { accessToken?: unknown; refreshToken?: unknown };
    if (nonEmpty(p.accessToken) && nonEmpty(p.refreshToken)) {
      storeSession(p.accessToken, p.refreshToken, props.onSignedIn);
      storedEpoch = currentSessionEpoch();
    }
  };

  const passwordSignIn = async () => {
    setBusy(true);
    try {
      const pair = await login(identity(), secret());
      setBusy(false);
      takeTokens(pair);
    } catch (err) {
      logError("password sign-in failed", err);
      setBusy(false);
      setError(true);
      setIdentity("");
      setSecret("");
    }
  };

  const requestCode = async () => {
    setBusy(true);
    const email = identity();
    if (email === "" || !email.includes("@")) {
      setError(true);
      setBusy(false);
      return;
    }
    try {
      await sendEmailCode(email);
      // The mail may carry a sign-in link: it answers this request.
      noteSignInStarted();
      setCodeSent(true);
      setError(false);
      setSecret("");
      setBusy(false);
    } catch (err) {
      logError("requesting an e-mail code failed", err);
      setError(true);
      setIdentity("");
      setSecret("");
      setBusy(false);
    }
  };

  const codeSignIn = async () => {
    setBusy(true);
    try {
      const pair = await emailLogin(prepareEmailCode(secret()));
      setBusy(false);
      takeTokens(pair);
    } catch (err) {
      logError("e-mail code sign-in failed", err);
      setError(true);
      setBusy(false);
    }
  };

  const openSite = () => {
    // The site answers with a sign-in link: it signs in without a question.
    noteSignInStarted();
    try {
      openInBrowser(`${config().siteUrl}/auth/goapp`).catch((err) => logError("opening the browser failed", err));
    } catch (err) {
      logError("opening the browser failed", err);
    }
  };

  const submit = (form: string, action: () => Promise<void>) => (e: Event) => {
    e.preventDefault();
    if (inFlight.has(form) || sessionStoredHere()) return;
    inFlight.add(form);
    void action().finally(() => inFlight.delete(form));
  };

  const ErrorLine = () => (
    <Show when={error()}>
      <div class="signin-error" data-testid="signin-error">
        {ERROR_TEXT}
      </div>
    </Show>
  );

  return (
    <div class="signin" data-testid="signin" data-mode={mode()}>
      <img class="signin-logo" src="/icon.svg" alt="" draggable={false} />
      <div class="signin-body">
        <h1 class="signin-heading">Смотри 100+ аниме в 4К качестве вместе с друзьями</h1>
        <Show when={busy()}>
          <div class="signin-busy" data-testid="signin-busy">
            <LoadingMark />
          </div>
        </Show>
        <Switch>
          <Match when={mode() === "browser"}>
            <div class="signin-form">
              <button class="signin-button" data-testid="signin-browser" onClick={openSite}>
                Авторизоваться через браузер
              </button>
              <p class="signin-note">
                Вы будете перенаправленны на сайт. Авторизируйтесь на сайте, а после вернитесь в приложение.
              </p>
            </div>
          </Match>
          <Match when={mode() === "passwd"}>
            <form class="signin-form" noValidate onSubmit={submit("passwd", passwordSignIn)}>
              <ErrorLine />
              <label class="signin-label" for="signin-username">
                Имя пользователя
              </label>
              <input
                id="signin-username"
                class="signin-input"
                data-testid="signin-username"
                type="text"
                autocomplete="username"
                placeholder="Имя пользователя"
                value={identity()}
                onInput={(e) => setIdentity(e.currentTarget.value)}
              />
              <label class="signin-label" for="signin-password">
                Пароль
              </label>
              <input
                id="signin-password"
                class="signin-input"
                data-testid="signin-password"
                type="password"
                autocomplete="current-password"
                placeholder="Пароль"
                value={secret()}
                onInput={(e) => setSecret(e.currentTarget.value)}
              />
              <button class="signin-button" data-testid="signin-submit" type="submit">
                Войти
              </button>
            </form>
          </Match>
          <Match when={mode() === "email"}>
            <form
              class="signin-form"
              noValidate
              onSubmit={submit("email", () => (codeSent() ? codeSignIn() : requestCode()))}
            >
              <ErrorLine />
              <label class="signin-label" for="signin-email">
                Email
              </label>
              <input
                id="signin-email"
                class="signin-input"
                data-testid="signin-email"
                type="email"
                autocomplete="email"
                placeholder="Email"
                value={identity()}
                onInput={(e) => setIdentity(e.currentTarget.value)}
              />
              <Show when={codeSent()}>
                <label class="signin-label" for="signin-code">
                  Код с почты
                </label>
                <input
                  id="signin-code"
                  class="signin-input"
                  data-testid="signin-code"
                  type="password"
                  autocomplete="one-time-code"
                  placeholder="Код с почты"
                  value={secret()}
                  onInput={(e) => setSecret(e.currentTarget.value)}
                />
              </Show>
              <button class="signin-button" data-testid="signin-submit" type="submit">
                Продолжить
              </button>
            </form>
          </Match>
          <Match when={mode() === "menu"}>
            <div class="signin-form signin-menu">
              <button class="signin-button" data-testid="signin-menu-browser" onClick={() => setMode("browser")}>
                через браузер
              </button>
              <button class="signin-button" data-testid="signin-menu-passwd" onClick={() => setMode("passwd")}>
                с помощью пароля
              </button>
              <button class="signin-button" data-testid="signin-menu-email" onClick={() => setMode("email")}>
                с Email
              </button>
            </div>
          </Match>
        </Switch>
        <Show when={mode() !== "menu"}>
          <button class="signin-other" data-testid="signin-other-methods" onClick={() => setMode("menu")}>
            Вы также можете использовать другие методы авторизации
          </button>
        </Show>
      </div>
    </div>
  );
}
