import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fetchServerList, filterServers, pillTone, statusText, type FetchLike } from "../../src/lib/serverStatus";
import type { PageSettings } from "../../src/lib/shell";

const servers = [
  { id: 1, name: "Aerin", status: "online", link: "/game/zerith/aerin" },
  { id: 2, name: "Velnor", status: "online", link: "/game/zerith/velnor" },
  { id: 3, name: "NoLink", status: "online" },
  null,
  "junk",
  { id: 4, name: "Velnor2", status: "maintenance", link: "/game/zerith/velnor/" },
];

describe("server status", () => {
  it.each([
    ["zerith_classic", ["Velnor"]],
    ["zerith", ["Aerin", "NoLink", "Velnor2"]],
    ["anything", ["Aerin", "NoLink", "Velnor2"]],
  ])("keeps the servers of %s", (game, names) => {
    expect(filterServers(servers, game).map((server) => server.name)).toEqual(names);
  });

  it.each([
    ["online", "emerald"],
    ["ONLINE", "emerald"],
    ["Online", "emerald"],
    ["maintenance", "amber"],
    ["MAINTENANCE", "amber"],
    ["Under Maintenance", "rose"],
    [" online", "rose"],
    ["offline", "rose"],
    ["", "rose"],
    [undefined, "rose"],
    [7, "rose"],
  ])("status %j gives a %s pill", (status, tone) => {
    expect(pillTone(status)).toBe(tone);
  });

  it("takes a missing or non-text status as empty text", () => {
    expect(statusText(undefined)).toBe("");
    expect(statusText({ a: 1 })).toBe("");
    expect(statusText("Online")).toBe("Online");
  });
});

describe("server list fetch", () => {
  const settings = { statusHost: "https://status.test/" };
  beforeEach(() => {
    window.__qm_page_settings = settings as PageSettings;
  });
  afterEach(() => {
    delete window.__qm_page_settings;
  });

  const answer = (status: number, body: string): FetchLike =>
    vi.fn(async () => new Response(body, { status, headers: { "Content-Type": "application/json" } }));

  it("reads the endpoint under the status host and filters by game", async () => {
    const fetchImpl = answer(200, JSON.stringify(servers));
    await expect(fetchServerList("zerith_classic", { fetchImpl })).resolves.toMatchObject([{ name: "Velnor" }]);
    expect(fetchImpl).toHaveBeenCalledWith("https://status.test/api/gameserver/zerith", expect.anything());
  });

  it.each([
    [503, "down", "Status 503"],
    [404, "[]", "Status 404"],
    [200, "{\"a\":1}", "Server status reply is not a list"],
  ])("fails on HTTP %i with %j", async (status, body, message) => {
    await expect(fetchServerList("zerith", { fetchImpl: answer(status, body) })).rejects.toThrow(message);
  });

  it("fails on a body that is no JSON", async () => {
    await expect(fetchServerList("zerith", { fetchImpl: answer(200, "{nope") })).rejects.toThrow();
  });

  it("asks nothing for World of Warcraft", async () => {
    const fetchImpl = answer(200, "[]");
    await expect(fetchServerList("wow", { fetchImpl })).resolves.toEqual([]);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it("gives up on a fetch that never answers", async () => {
    const hanging: FetchLike = (_input, init) =>
      new Promise((_resolve, reject) => init?.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    await expect(fetchServerList("zerith", { fetchImpl: hanging, timeoutMs: 20 })).rejects.toThrow("aborted");
  });
});
