import { Icon } from "./Icon";
import { windowOps } from "./host";
import { logError } from "./log";
import { setPage, setPageProps } from "./state";

function run(name: string, op: () => Promise<unknown>): void {
  try {
    op().catch((err) => logError(`window ${name} failed`, err));
  } catch (err) {
    logError(`window ${name} failed`, err);
  }
}

/**
 * The window's own title bar: its free area is the drag region (a left
 * press moves the window, a double press toggles maximize).
 */
export function TitleBar() {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (target && target.closest("button")) return;
    if (e.detail === 2) run("toggle maximize", windowOps.toggleMaximize);
    else if (e.detail === 1) run("drag", windowOps.startDrag);
  };
  const goHome = () => {
    setPage("index");
    setPageProps(undefined);
  };
  return (
    <div class="titlebar" data-testid="titlebar" onMouseDown={onMouseDown}>
      <button class="titlebar-button" data-testid="titlebar-home" title="Главная" aria-label="Главная" onClick={goHome}>
        <Icon name="home" />
      </button>
      <div class="titlebar-space" />
      <button class="titlebar-button" data-testid="titlebar-minimize" aria-label="Свернуть" onClick={() => run("minimize", windowOps.minimize)}>
        <Icon name="minimize" />
      </button>
      <button
        class="titlebar-button"
        data-testid="titlebar-maximize"
        aria-label="Развернуть"
        onClick={() => run("toggle maximize", windowOps.toggleMaximize)}
      >
        <Icon name="stop" />
      </button>
      <button class="titlebar-button" data-testid="titlebar-close" aria-label="Закрыть" onClick={() => run("close", windowOps.close)}>
        <Icon name="close" />
      </button>
    </div>
  );
}
