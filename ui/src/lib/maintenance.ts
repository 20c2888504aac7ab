import { statusText, type ServerStatus } from "./serverStatus";

/** Whether the game's servers are down for maintenance, so that launching is refused. */
export function isInMaintenance(gameId: string, serverType: string, servers: readonly ServerStatus[]): boolean {
  if (gameId === "wow" || servers.length === 0) return false;
  const words = servers.map((server) => statusText(server.status).toLowerCase());
  if (gameId === "zerith") return !words.includes("online");
  if (gameId === "zerith_classic" && serverType === "test") return false;
  return words.some((word) => word.includes("maintenance"));
}
