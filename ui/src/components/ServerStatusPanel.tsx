import { cn } from "../lib/cn";
import { pillTone, serverKey, statusText, type PillTone } from "../lib/serverStatus";
import { useServerStatus } from "../lib/useServerStatus";

const pillClass: Record<PillTone, string> = {
  emerald: "bg-emerald-500/15 text-emerald-400 border-emerald-500/30",
  amber: "bg-amber-500/15 text-amber-400 border-amber-500/30",
  rose: "bg-rose-500/15 text-rose-400 border-rose-500/30",
};

function timeOfDay(ms: number): string {
  return new Date(ms).toLocaleTimeString();
}

export function ServerStatusPanel({ gameId }: { gameId: string }) {
  const query = useServerStatus(gameId);
  const servers = query.data ?? [];
  const hasFetched = query.dataUpdatedAt > 0 && query.data !== undefined;

  let body;
  if (query.isError) {
    body = <p className="text-sm text-red-400">Unable to load server status</p>;
  } else if (servers.length > 0) {
    body = (
      <ul className="space-y-2" data-testid="server-list">
        {servers.map((server) => {
          const status = statusText(server.status);
          const description = typeof server.description === "string" ? server.description : "";
          return (
            <li
              key={serverKey(server.id)}
              data-testid="server-row"
              // In a narrow column the status goes below the name rather than cut it to a letter or two.
              className="flex flex-wrap items-center justify-between gap-x-3 gap-y-1 rounded-md border border-white/5 bg-black/20 px-3 py-2"
            >
              <div className="min-w-0 flex-[1_1_6rem]">
                <div className="truncate text-sm font-medium text-white">{server.name}</div>
                {description && <div className="max-w-56 truncate text-xs text-gray-400">{description}</div>}
              </div>
              <span
                data-testid="server-pill"
                data-tone={pillTone(server.status)}
                className={cn(
                  "shrink-0 rounded-full border px-2.5 py-0.5 text-[11px] font-semibold tracking-wide uppercase",
                  pillClass[pillTone(server.status)],
                )}
              >
                {status}
              </span>
            </li>
          );
        })}
      </ul>
    );
  } else {
    body = <p className="text-sm text-gray-400">Loading status...</p>;
  }

  return (
    <section
      aria-label="Server Status"
      className="rounded-xl border border-brand/20 bg-gray-900/60 p-4 shadow-lg shadow-black/30"
    >
      <header className="mb-3 flex flex-wrap items-center justify-between gap-x-3 gap-y-1">
        <h2 className="text-xs font-semibold tracking-wider text-gray-400 uppercase">Server Status</h2>
        {hasFetched && <span className="text-xs text-gray-500">Updated {timeOfDay(query.dataUpdatedAt)}</span>}
      </header>
      {body}
    </section>
  );
}
