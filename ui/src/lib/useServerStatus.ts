import { useQuery } from "@tanstack/react-query";
import { useWindowFocused } from "./focus";
import { fetchServerList, serverStatusKey } from "./serverStatus";
import { Timing } from "./timing";

/** The server list of one game, shared by every screen that shows the same game. */
export function useServerStatus(gameId: string) {
  const focused = useWindowFocused();
  return useQuery({
    queryKey: serverStatusKey(gameId),
    queryFn: ({ signal }) => fetchServerList(gameId, { signal }),
    refetchInterval: focused ? Timing.serverStatusPollFocusedMs : Timing.serverStatusPollBackgroundMs,
    refetchIntervalInBackground: true,
  });
}
