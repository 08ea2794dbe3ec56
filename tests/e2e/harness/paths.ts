import path from 'node:path';

export const repoRoot = path.resolve(__dirname, '../../..');
export const buildDir = process.env.VELMORA_BUILD_DIR ?? path.join(repoRoot, 'build');
export const appBinary = path.join(buildDir, 'host', 'velmora');
export const serverBinary = path.join(buildDir, 'devserver', 'velmora-devserver');
export const mediaDir = path.join(buildDir, 'media');
export const artifactsDir = path.join(buildDir, 'e2e-artifacts');
/** The app built under the next version and signed with the development key (the update tests' package). */
export const nextAppBinary = path.join(buildDir, 'host', 'update-test', 'velmora-next');
