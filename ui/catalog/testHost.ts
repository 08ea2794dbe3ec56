// The foundation's fake host, with every answer delayed by a macrotask so
// that overlapping file operations really interleave as they do with the
// native host.
import { installFakeHost, type FakeHost } from "../core/fake-host";
import type { HostConfig } from "../core/host";

export { removeFakeHost, type FakeHost } from "../core/fake-host";

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function installSlowFakeHost(config: Partial<HostConfig> = {}): FakeHost {
  const fake = installFakeHost({ config });
  const answer = fake.invoke.bind(fake);
  fake.invoke = async (command: string, args?: object) => {
    await tick();
    return answer(command, args);
  };
  return fake;
}

export function readJson(host: FakeHost, filename: string): unknown {
  const text = host.files.get(filename);
  return text === undefined ? undefined : JSON.parse(text);
}
