import { afterEach, describe, expect, it } from "vitest";
import { activatesByKey, startKeyboardActivation } from "./keyboardActivation";

describe("keyboard activation", () => {
  let stop: (() => void) | undefined;
  afterEach(() => {
    stop?.();
    document.body.innerHTML = "";
  });

  it.each([
    ["div", "button", "Enter", true],
    ["div", "button", " ", true],
    ["div", "button", "a", false],
    ["div", null, "Enter", false],
    ["button", "button", "Enter", false], // a real button presses itself
  ] as const)("<%s role=%s> and %j: %s", (tag, role, key, want) => {
    const el = document.createElement(tag);
    if (role) el.setAttribute("role", role);
    expect(activatesByKey(el, key)).toBe(want);
  });

  it("presses a role=button element once per key press", () => {
    stop = startKeyboardActivation();
    const row = document.createElement("div");
    row.setAttribute("role", "button");
    row.tabIndex = 0;
    let presses = 0;
    row.addEventListener("click", () => presses++);
    document.body.appendChild(row);
    const down = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    row.dispatchEvent(down);
    row.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true, cancelable: true, repeat: true }));
    expect(presses).toBe(1);
    expect(down.defaultPrevented).toBe(true);
  });
});
