// The end of every download reaches the player. A game page lives for one visit, but a run goes
// on while the player looks at another game or the settings: a summary that arrives while no page
// of its game is shown waits here until that game's page is entered again.
import { listen } from "./bridge";
import type { DownloadSummary } from "./download";

export const DownloadSummaryEvent = "downloadSummaryEvent";

type Reader = (summary: DownloadSummary) => void;

const waiting = new Map<string, DownloadSummary>();
const readers = new Map<string, Set<Reader>>();
let listening = false;

function deliver(payload: unknown): void {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return;
  const summary = payload as DownloadSummary;
  if (typeof summary.gameId !== "string") return;
  const current = readers.get(summary.gameId);
  if (current && current.size > 0) current.forEach((read) => read(summary));
  else waiting.set(summary.gameId, summary);
}

/** Starts listening for summaries; called once when the page starts, before any download can. */
export function startSummaryInbox(): void {
  if (listening) return;
  listening = true;
  void listen(DownloadSummaryEvent, ({ payload }) => deliver(payload));
}

/**
 * Hands the game's summaries to `read`: at once the one that arrived while no page of the game
 * was shown, then each new one, until the returned function is called.
 */
export function readSummaries(gameId: string, read: Reader): () => void {
  let forGame = readers.get(gameId);
  if (!forGame) {
    forGame = new Set();
    readers.set(gameId, forGame);
  }
  forGame.add(read);
  const kept = waiting.get(gameId);
  if (kept) {
    waiting.delete(gameId);
    read(kept);
  }
  return () => {
    forGame.delete(read);
    if (forGame.size === 0) readers.delete(gameId);
  };
}
