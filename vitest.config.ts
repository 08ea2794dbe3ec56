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
    // A left-over \`.only\` fails the run instead of quietly skipping the rest.
    allowOnly: false,
    // Some tests walk through whole flows against a loopback service; on a
    // busy two-core machine the default 5 s is too tight for them.
    testTimeout: 15_000,
  },
});
