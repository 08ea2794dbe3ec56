// The social pages' requests, through the foundation's service client. A
// malformed answer counts as a failed request, so no page ever draws from it.
import type { FriendRequest, FriendsPage, FriendStatus, Presence, User } from "../core/api-types";
import {
  getFriendRequests,
  getFriends,
  getFriendStatus,
  getPresence,
  getUserInfo,
  searchUsers,
} from "../core/endpoints";

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const isUser = (value: unknown): value is User => isRecord(value) && typeof value.username === "string";

function list(value: unknown, what: string): unknown[] {
  if (!Array.isArray(value)) throw new Error(`${what}: the answer is not a list`);
  return value;
}

/** One page of friends; entries without a friend record are dropped. */
export async function fetchFriends(page: number): Promise<FriendsPage> {
  const answer: unknown = await getFriends(page);
  if (!isRecord(answer)) throw new Error("users/friends/my: the answer is not a record");
  const content = list(answer.content ?? [], "users/friends/my content").filter(
    (entry): entry is FriendsPage["content"][number] => isRecord(entry) && isUser(entry.target),
  );
  const count = Number(answer.count);
  return { ...answer, count: Number.isFinite(count) && count > 0 ? count : 0, content };
}

export async function fetchFriendRequests(): Promise<FriendRequest[]> {
  return list(await getFriendRequests(0), "users/friends/requests/received").filter(
    (entry): entry is FriendRequest => isRecord(entry) && isUser(entry.sender),
  );
}

export async function fetchPresence(usernames: string[]): Promise<Presence[]> {
  return list(await getPresence(usernames), "events/presense").filter(isRecord) as Presence[];
}

export async function fetchUsers(text: string): Promise<User[]> {
  const answer: unknown = await searchUsers(text);
  if (!isRecord(answer)) throw new Error("app2/users/search: the answer is not a record");
  return list(answer.content ?? [], "app2/users/search content").filter(isUser);
}

export async function fetchUser(username: string): Promise<User> {
  const answer: unknown = await getUserInfo(username);
  if (!isUser(answer)) throw new Error("users/info: the answer is not a user record");
  return answer;
}

/** The status text, bare or as a JSON string (the client decodes both to a text). */
export async function fetchFriendStatus(username: string): Promise<FriendStatus | string> {
  const answer: unknown = await getFriendStatus(username);
  if (typeof answer !== "string") throw new Error("users/friends/status: the answer is not a text");
  return answer;
}
