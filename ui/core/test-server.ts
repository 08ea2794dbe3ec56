// A real HTTP server on the loopback interface standing in for the service
// in tests: routes answer by "METHOD path" (path without the query), and
// every request is recorded exactly as it arrived.
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface SeenRequest {
  method: string;
  /** Raw request target, query included, as sent on the wire. */
  url: string;
  path: string;
  headers: IncomingHttpHeaders;
  body: string;
}

export interface Reply {
  status?: number;
  /** Sent as JSON unless `raw` is set. */
  json?: unknown;
  raw?: string;
}

export type Route = (req: SeenRequest) => Reply | Promise<Reply>;

export interface TestServer {
  origin: string;
  apiBase: string;
  seen: SeenRequest[];
  routes: Map<string, Route>;
  /** Requests whose path (below /api/) equals `p`. */
  seenAt(p: string): SeenRequest[];
  close(): Promise<void>;
}

export async function startTestServer(): Promise<TestServer> {
  const seen: SeenRequest[] = [];
  const routes = new Map<string, Route>();
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", async () => {
      const url = req.url ?? "";
      const q = url.indexOf("?");
      const full = q < 0 ? url : url.slice(0, q);
      const rec: SeenRequest = {
        method: req.method ?? "",
        url,
        path: full.startsWith("/api/") ? full.slice(5) : full,
        headers: req.headers,
        body: Buffer.concat(chunks).toString("utf8"),
      };
      seen.push(rec);
      const route = routes.get(`${rec.method} ${rec.path}`);
      let reply: Reply = { status: 404, json: { error: "no route" } };
      if (route) {
        try {
          reply = await route(rec);
        } catch {
          reply = { status: 500, raw: "route failed" };
        }
      }
      const text = reply.raw ?? (reply.json === undefined ? "" : JSON.stringify(reply.json));
      res.writeHead(reply.status ?? 200, { "Content-Type": reply.raw !== undefined ? "text/plain" : "application/json" });
      res.end(text);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    apiBase: `${origin}/api/`,
    seen,
    routes,
    seenAt: (p) => seen.filter((r) => r.path === p),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** A closed port: requests to it fail in transport. */
export async function unusedOrigin(): Promise<string> {
  const s = createServer();
  await new Promise<void>((resolve) => s.listen(0, "127.0.0.1", resolve));
  const port = (s.address() as AddressInfo).port;
  await new Promise<void>((resolve) => s.close(() => resolve()));
  return `http://127.0.0.1:${port}`;
}
