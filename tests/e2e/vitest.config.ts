import { defineConfig } from 'vitest/config';

// Real-app tests: the built binary in a real window, driven by WebKitWebDriver,
// against the stand-in service. One app at a time: the machine has two cores.
export default defineConfig({
  test: {
    root: __dirname,
    include: ['**/*.test.ts'],
    environment: 'node',
    globalSetup: ['./harness/global-setup.ts'],
    fileParallelism: false,
    // A left-over \`.only\` fails the run instead of quietly skipping the rest.
    allowOnly: false,
    testTimeout: 90_000,
    hookTimeout: 90_000,
    reporters: ['default'],
  },
});
