import { DEFAULT_GAME_ID, isGameId } from "./games";

function segments(path: string): string[] {
  return path.split("/").filter((segment) => segment.length > 0);
}

/** The first path segment when it names a game of the table. */
export function routeGameId(path: string): string | undefined {
  const first = segments(path)[0];
  return isGameId(first) ? first : undefined;
}

/** The frame's current game: the route's game, else the default game. */
export function frameGameId(path: string): string {
  return routeGameId(path) ?? DEFAULT_GAME_ID;
}

/** What follows the game id ("/" when nothing does); the whole path when it starts with no game. */
export function restOfPath(path: string): string {
  if (!routeGameId(path)) return path;
  return "/" + segments(path).slice(1).join("/");
}

export function downloadPath(gameId: string): string {
  return `/${gameId}/download`;
}

/** Where the top bar's game switcher goes: the same place under another game. */
export function switchGamePath(path: string, gameId: string): string {
  const rest = restOfPath(path);
  return "/" + gameId + (rest === "/" ? "" : rest);
}

/** Where a sidebar click goes: the same place under another game, or the game's download page. */
export function sidebarTargetPath(path: string, gameId: string): string {
  return routeGameId(path) ? switchGamePath(path, gameId) : downloadPath(gameId);
}

/** The "Games" button shows everywhere except on the select-game screen. */
export function showsGamesButton(path: string): boolean {
  return path !== "/" && !path.startsWith("/games");
}
