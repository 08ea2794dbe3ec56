// A real HTTP server on the loopback interface standing in for the service
// in tests: routes answer by "METHOD path" (path without the query), a
// fallback function answers the rest, an answer can be held back until the
// test releases it, and every request is recorded exactly as it arrived.
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface SeenRequest {
  method: string;
  /** Raw request target, query included, as sent on the wire. */
  url: string;
  /** Path below /api/, without the query. */
  path: string;
  /** Path and query below /api/, as sent. */
  target: string;
  query: URLSearchParams;
  headers: IncomingHttpHeaders;
  body: string;
}

export interface Reply {
  status?: number;
  /** Sent as JSON unless `raw` is set. */
  json?: unknown;
  raw?: string;
  /** The answer is sent once this settles. */
  wait?: Promise<void>;
}

export type Route = (req: SeenRequest) => Reply | Promise<Reply>;

export interface TestService {
  origin: string;
  apiBase: string;
  seen: SeenRequest[];
  routes: Map<string, Route>;
  /** Answers requests no entry of `routes` takes; undefined means 404. */
  fallback: (req: SeenRequest) => Reply | undefined | Promise<Reply | undefined>;
  /** Targets (path and query below /api/) of every request so far. */
  targets(): string[];
  /** Requests whose path (below /api/) equals `p`. */
  seenAt(p: string): SeenRequest[];
  close(): Promise<void>;
}

export async function startTestService(): Promise<TestService> {
  const seen: SeenRequest[] = [];
  const routes = new Map<string, Route>();
  const service = {} as TestService;
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", async () => {
      const url = req.url ?? "";
      const q = url.indexOf("?");
      const full = q < 0 ? url : url.slice(0, q);
      const below = full.startsWith("/api/") ? full.slice(5) : full;
      const rec: SeenRequest = {
        method: req.method ?? "",
        url,
        path: below,
        target: below + (q < 0 ? "" : url.slice(q)),
        query: new URLSearchParams(q < 0 ? "" : url.slice(q + 1)),
        headers: req.headers,
        body: Buffer.concat(chunks).toString("utf8"),
      };
      seen.push(rec);
      const route = routes.get(`${rec.method} ${rec.path}`);
      let reply: Reply = { status: 404, json: { error: "no route" } };
      try {
        reply = (route ? await route(rec) : await service.fallback(rec)) ?? reply;
        if (reply.wait) await reply.wait;
      } catch {
        reply = { status: 500, raw: "route failed" };
      }
      const text = reply.raw ?? (reply.json === undefined ? "" : JSON.stringify(reply.json));
      res.writeHead(reply.status ?? 200, {
        "Content-Type": reply.raw !== undefined ? "text/plain" : "application/json",
        "Access-Control-Allow-Origin": "*",
      });
      res.end(text);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  const origin = `http://127.0.0.1:${port}`;
  return Object.assign(service, {
    origin,
    apiBase: `${origin}/api/`,
    seen,
    routes,
    fallback: () => undefined,
    targets: () => seen.map((r) => r.target),
    seenAt: (p: string) => seen.filter((r) => r.path === p),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  });
}

/** A closed port: requests to it fail in transport. */
export async function unusedOrigin(): Promise<string> {
  const s = createServer();
  await new Promise<void>((resolve) => s.listen(0, "127.0.0.1", resolve));
  const port = (s.address() as AddressInfo).port;
  await new Promise<void>((resolve) => s.close(() => resolve()));
  return `http://127.0.0.1:${port}`;
}

/** A promise with its resolve function, to hold an answer back. */
export function gate(): { promise: Promise<void>; open: () => void } {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}
