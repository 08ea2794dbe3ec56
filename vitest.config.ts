import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

export default defineConfig({
  plugins: [solid()],
  resolve: {
    conditions: ["development", "browser"],
  },
  test: {
    include: ["ui/**/*.test.ts"],
    environment: "jsdom",
    restoreMocks: true,
  },
});
