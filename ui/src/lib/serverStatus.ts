import { joinUrl, pageSettings } from "./shell";
import { Timing } from "./timing";

export type ServerStatus = {
  id: unknown;
  name: string;
  description?: string;
  status: string;
  link: string;
};

export const ServerStatusPath = "/api/gameserver/zerith";
export const ClassicWorldLink = "/game/zerith/velnor";

export const serverStatusKey = (gameId: string) => ["serverStatus", gameId] as const;

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** Keeps the servers of one game: Zerith Classic owns its world link, Zerith Legacy every other. */
export function filterServers(list: readonly unknown[], gameId: string): ServerStatus[] {
  const servers = list.filter(isRecord) as unknown as ServerStatus[];
  if (gameId === "zerith_classic") return servers.filter((server) => server.link === ClassicWorldLink);
  return servers.filter((server) => server.link !== ClassicWorldLink);
}

export function statusText(status: unknown): string {
  return typeof status === "string" ? status : "";
}

export type PillTone = "emerald" | "amber" | "rose";

export function pillTone(status: unknown): PillTone {
  const word = statusText(status).toLowerCase();
  if (word === "online") return "emerald";
  if (word === "maintenance") return "amber";
  return "rose";
}

export function serverKey(id: unknown): string {
  return typeof id === "string" ? `s:${id}` : `j:${JSON.stringify(id)}`;
}

export type FetchLike = (input: string, init?: { signal?: AbortSignal }) => Promise<Response>;

/** The server list of one game, read from the network's web site. */
export async function fetchServerList(
  gameId: string,
  options: { signal?: AbortSignal; fetchImpl?: FetchLike; timeoutMs?: number } = {},
): Promise<ServerStatus[]> {
  if (gameId === "wow") return [];
  const settings = await pageSettings();
  const timeout = new AbortController();
  const timer = setTimeout(() => timeout.abort(), options.timeoutMs ?? Timing.serverStatusFetchTimeoutMs);
  const onAbort = () => timeout.abort();
  options.signal?.addEventListener("abort", onAbort);
  try {
    const fetchImpl = options.fetchImpl ?? ((input, init) => fetch(input, init));
    const response = await fetchImpl(joinUrl(settings.statusHost, ServerStatusPath), { signal: timeout.signal });
    if (!response.ok) throw new Error(`Status ${response.status}`);
    const body: unknown = await response.json();
    if (!Array.isArray(body)) throw new Error("Server status reply is not a list");
    return filterServers(body, gameId);
  } finally {
    clearTimeout(timer);
    options.signal?.removeEventListener("abort", onAbort);
  }
}
