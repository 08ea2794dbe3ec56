// The service client: the UI's one door to the service's REST API.
//
// Requests go to the API base + a path built with `path` (every value
// percent-encoded as one segment) and a query built with `query` (every
// value percent-encoded). The request hook runs before every request: the
// session installs its own (bearer token and renewal) at start-up, so this
// module needs nothing from the session. The client retries nothing and
// sets no time-out.
import { config } from "./host";

/** A failed request; `status` is set when the service answered. */
export class ApiError extends Error {
  readonly status: number | undefined;
  readonly body: unknown;
  constructor(message: string, status?: number, body?: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

export interface OutgoingRequest {
  method: string;
  /** Path below the API base, query included. */
  path: string;
  headers: Record<string, string>;
  body?: BodyInit;
}

export type RequestHook = (request: OutgoingRequest) => Promise<void>;

const noHook: RequestHook = async () => {};
let installedHook: RequestHook = noHook;
let requestHook: RequestHook = noHook;

/** Installs the hook run before every request (the session's, at start-up). */
export function installRequestHook(hook: RequestHook): void {
  installedHook = hook;
  requestHook = hook;
}

/** Replaces the request hook until `resetRequestHook` (tests). */
export function setRequestHook(hook: RequestHook): void {
  requestHook = hook;
}

/** Brings back the installed hook. */
export function resetRequestHook(): void {
  requestHook = installedHook;
}

export function apiBase(): string {
  return config().apiBase;
}

/**
 * A path whose every interpolated value is one percent-encoded segment.
 * Values that cannot stay one segment are refused with an ApiError: an
 * empty value would address the parent route, and "." or ".." (in any
 * spelling) are resolved away by every URL parser, so a user name like
 * ".." would otherwise turn `DELETE users/friends/..` into `DELETE users/`.
 */
export function path(strings: TemplateStringsArray, ...values: Array<string | number>): string {
  let out = strings[0];
  values.forEach((v, i) => {
    const text = String(v);
    if (text === "" || text === "." || text === "..") {
      throw new ApiError(`${strings.join("{}")}: "${text}" cannot be sent as one path segment`);
    }
    out += encodeURIComponent(text) + strings[i + 1];
  });
  return out;
}

type QueryValue = string | number | boolean;

/** Query text "?k=v&..." with keys and values percent-encoded, in the given order. */
export function query(params: Array<[string, QueryValue]>): string {
  if (params.length === 0) return "";
  return "?" + params.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join("&");
}

/** A list of values joined by "," with each value encoded on its own. */
export function encodedList(values: Array<string | number>): string {
  return values.map((v) => encodeURIComponent(String(v))).join(",");
}

/** Decodes a response body: JSON when it parses, else the text; nothing for an empty body. */
async function decodeBody(res: Response): Promise<unknown> {
  const text = await res.text();
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export interface RequestOptions {
  /** JSON body. */
  json?: unknown;
  /** Multipart form body. */
  form?: FormData;
}

const answeredListeners = new Set<() => void>();

/** Calls `listener` each time a request is answered with success (the service
 * can be reached); returns the way to stop. */
export function onServiceAnswered(listener: () => void): () => void {
  answeredListeners.add(listener);
  return () => answeredListeners.delete(listener);
}

/** Sends one request through the hook; resolves with the decoded body. */
export async function request<T>(method: string, pathAndQuery: string, options: RequestOptions = {}): Promise<T> {
  const req: OutgoingRequest = { method, path: pathAndQuery, headers: { Accept: "application/json" } };
  if (options.json !== undefined) {
    req.headers["Content-Type"] = "application/json";
    req.body = JSON.stringify(options.json);
  } else if (options.form) {
    req.body = options.form;
  }
  await requestHook(req);
  let res: Response;
  try {
    res = await fetch(apiBase() + req.path, { method: req.method, headers: req.headers, body: req.body });
  } catch (err) {
    throw new ApiError(`${method} ${routeName(pathAndQuery)}: no answer (${err instanceof Error ? err.message : "network"})`);
  }
  const body = await decodeBody(res).catch(() => undefined);
  if (res.status < 200 || res.status > 299) {
    throw new ApiError(`${method} ${routeName(pathAndQuery)}: status ${res.status}`, res.status, body);
  }
  for (const listener of answeredListeners) {
    try {
      listener();
    } catch {
      // a listener's fault is its own
    }
  }
  return body as T;
}

/** The path without its query, for messages. */
function routeName(pathAndQuery: string): string {
  const i = pathAndQuery.indexOf("?");
  return i < 0 ? pathAndQuery : pathAndQuery.slice(0, i);
}

export interface PlainResponse {
  status: number;
  ok: boolean;
  text: string;
}

/**
 * A plain request that bypasses the hook (no renewal, and no bearer header
 * unless given in `headers`): the two renewal calls, the connection info and
 * the check of a sign-in link's tokens.
 */
export async function plainRequest(
  method: "GET" | "POST",
  pathAndQuery: string,
  json?: unknown,
  headers: Record<string, string> = {},
): Promise<PlainResponse> {
  const init: RequestInit = { method, headers: { ...headers } };
  if (json !== undefined) {
    init.headers = { ...headers, "Content-Type": "application/json" };
    init.body = JSON.stringify(json);
  }
  const res = await fetch(apiBase() + pathAndQuery, init);
  return { status: res.status, ok: res.ok, text: await res.text() };
}
