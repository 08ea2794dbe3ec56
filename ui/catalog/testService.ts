// A small real HTTP service for component tests: answers GET requests from a
// route function, can hold an answer back until the test releases it, and
// records every request's path and query as received.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface Answer {
  status?: number;
  body?: unknown;
  /** Resolves when the answer may be sent. */
  wait?: Promise<void>;
}

export type Route = (path: string, query: URLSearchParams) => Answer | undefined;

export interface TestService {
  base: string; // API base URL, ending in "/"
  requests: string[]; // path and query below the API base, as received
  route: Route;
  close(): Promise<void>;
}

export async function startTestService(route: Route): Promise<TestService> {
  const service: TestService = { base: "", requests: [], route, close: async () => undefined };
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const below = url.pathname.replace(/^\/api\//, "") + url.search;
    service.requests.push(below);
    const answer = service.route(url.pathname.replace(/^\/api\//, ""), url.searchParams) ?? { status: 404, body: { error: "not found" } };
    if (answer.wait) await answer.wait;
    res.writeHead(answer.status ?? 200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
    res.end(JSON.stringify(answer.body ?? null));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  service.base = `http://127.0.0.1:${port}/api/`;
  service.close = () =>
    new Promise<void>((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return service;
}

/** A promise with its resolve function, to hold an answer back. */
export function gate(): { promise: Promise<void>; open: () => void } {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}
