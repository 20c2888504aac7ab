import { m } from "motion/react";
import { useParams } from "wouter";
import logoUrl from "../assets/Logo.svg";
import { resolveGameId } from "../lib/games";
import { usePageSettings } from "../lib/usePageSettings";

export function useRouteGameId(): string {
  const params = useParams<{ gameId?: string }>();
  return resolveGameId(params.gameId);
}

export function GamePage() {
  const gameId = useRouteGameId();
  const settings = usePageSettings();

  return (
    <div className="h-full overflow-y-auto px-8 py-8" data-testid="game-page" data-game={gameId}>
      <m.div
        initial={{ opacity: 0, y: 20 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ delay: 0.2 }}
        className="relative mx-auto flex min-h-full flex-col items-center overflow-hidden rounded-2xl border border-brand/20 bg-background/60 px-10 py-10 shadow-2xl shadow-black/40"
      >
        <a
          href={settings?.siteUrl}
          target="_blank"
          rel="noopener noreferrer"
          className="group relative mb-8 block h-32 w-32"
        >
          <span
            aria-hidden
            className="absolute inset-0 rounded-full bg-brand/0 blur-2xl transition-all duration-500 group-hover:scale-125 group-hover:bg-brand/30"
          />
          <img src={logoUrl} alt="Zerith Quillmar logo" className="relative h-32 w-32" draggable={false} />
        </a>
        <div className="flex w-full max-w-[60rem] min-w-[40rem] flex-col gap-3" data-testid="game-page-body" />
      </m.div>
    </div>
  );
}
