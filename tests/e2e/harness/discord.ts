// A stand-in for the local Discord client for real-app tests.
import net from 'node:net';
import path from 'node:path';

export type DiscordFrame = { op: number; body: Record<string, any> };

/** A stand-in for the local Discord client: records every frame the app sends. */
export async function fakeDiscord(dir: string) {
  const frames: DiscordFrame[] = [];
  const sockets = new Set<net.Socket>();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    let buf = Buffer.alloc(0);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 8 && buf.length >= 8 + buf.readUInt32LE(4)) {
        const op = buf.readUInt32LE(0);
        const len = buf.readUInt32LE(4);
        const body = JSON.parse(buf.subarray(8, 8 + len).toString('utf8'));
        buf = buf.subarray(8 + len);
        frames.push({ op, body });
        if (op === 0) {
          const ready = Buffer.from(JSON.stringify({ cmd: 'DISPATCH', evt: 'READY', data: { v: 1 } }));
          const head = Buffer.alloc(8);
          head.writeUInt32LE(1, 0);
          head.writeUInt32LE(ready.length, 4);
          sock.write(Buffer.concat([head, ready]));
        }
      }
    });
    sock.on('error', () => undefined);
  });
  await new Promise<void>((r) => server.listen(path.join(dir, 'discord-ipc-0'), r));
  return {
    frames,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}
