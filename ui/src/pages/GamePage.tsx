import { m, useMotionValue, useSpring, useTransform } from "motion/react";
import { useSyncExternalStore, type PointerEvent, type ReactNode } from "react";
import { useParams } from "wouter";
import logoUrl from "../assets/Logo.svg";
import { DownloadPanel } from "../components/DownloadPanel";
import { GameActionButtons } from "../components/GameActionButtons";
import { OverwriteDialog, SelectFolderDialog, SummaryDialog } from "../components/GameDialogs";
import { GameSelectors } from "../components/GameSelectors";
import { GameSettingsDialog } from "../components/GameSettingsDialog";
import { InstallDirectoryField } from "../components/InstallDirectoryField";
import { VersionTag } from "../components/VersionTag";
import { AssumedTotalFiles, WorkerColumns } from "../lib/download";
import type { DownloadProgress } from "../lib/downloadProgress";
import { findGame, resolveGameId, type GameEntry } from "../lib/games";
import { useGameSession } from "../lib/useGameSession";
import { usePageSettings } from "../lib/usePageSettings";

export function useRouteGameId(): string {
  const params = useParams<{ gameId?: string }>();
  return resolveGameId(params.gameId);
}

const Spring = { mass: 2, damping: 35, stiffness: 80, restDelta: 0.001 };

/** The card with four faint squares that drift after the pointer. */
function Card({ children }: { children: ReactNode }) {
  const pointerX = useMotionValue(0.5);
  const pointerY = useMotionValue(0.5);
  const springX = useSpring(pointerX, Spring);
  const springY = useSpring(pointerY, Spring);
  const farX = useTransform(springX, [0, 1], [-40, 40]);
  const farY = useTransform(springY, [0, 1], [-40, 40]);
  const nearX = useTransform(springX, [0, 1], [-30, 30]);
  const nearY = useTransform(springY, [0, 1], [-30, 30]);

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const rect = event.currentTarget.getBoundingClientRect();
    if (rect.width <= 0 || rect.height <= 0) return;
    pointerX.set(Math.min(1, Math.max(0, (event.clientX - rect.left) / rect.width)));
    pointerY.set(Math.min(1, Math.max(0, (event.clientY - rect.top) / rect.height)));
  };

  return (
    <m.div
      initial={{ opacity: 0, y: 20 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ delay: 0.2 }}
      onPointerMove={onPointerMove}
      className="relative mx-auto flex min-h-full flex-col items-center overflow-hidden rounded-2xl border border-brand/20 bg-background/60 px-6 py-6 shadow-2xl shadow-black/40 xl:px-10"
    >
      <div aria-hidden className="pointer-events-none absolute inset-0">
        <m.div style={{ x: farX, y: farY }} className="absolute top-10 left-10 h-20 w-20 rotate-12 rounded-xl bg-brand/5" />
        <m.div style={{ x: nearX, y: nearY }} className="absolute top-1/3 right-12 h-16 w-16 -rotate-12 rounded-xl bg-violet/5" />
        <m.div style={{ x: nearX, y: nearY }} className="absolute bottom-1/4 left-16 h-16 w-16 rotate-45 rounded-xl bg-violet/5" />
        <m.div style={{ x: farX, y: farY }} className="absolute right-10 bottom-10 h-20 w-20 rotate-45 rounded-xl bg-brand/5" />
      </div>
      {children}
    </m.div>
  );
}

function Logo() {
  const settings = usePageSettings();
  return (
    <a href={settings?.siteUrl} target="_blank" rel="noopener noreferrer" className="group relative mb-6 block h-32 w-32 shrink-0">
      <span
        aria-hidden
        className="absolute inset-0 rounded-full bg-brand/0 blur-2xl transition-all duration-500 group-hover:scale-125 group-hover:bg-brand/30"
      />
      <img src={logoUrl} alt="Zerith Quillmar logo" className="relative h-32 w-32" draggable={false} />
    </a>
  );
}

/** The download panel of this visit: the only part of the page that redraws for progress events. */
function SessionDownloadPanel({ progress }: { progress: DownloadProgress }) {
  const view = useSyncExternalStore(progress.subscribe, progress.snapshot);
  return (
    <DownloadPanel
      totalFiles={view.stats?.total_files ?? AssumedTotalFiles}
      maxSimultaneousDownloads={WorkerColumns}
      downloads={view.downloads}
      totalProgress={view.percent}
      progStage={view.stage}
      completedFiles={view.stats?.completed_files}
      failedFiles={view.stats?.failed_files}
      remainingFiles={view.stats?.remaining_files}
      downloadedBytes={view.session.done}
      totalBytes={view.session.total}
      downloadSpeedBps={view.speed}
      etaSeconds={view.eta}
    />
  );
}

function SupportedGamePage({ game }: { game: GameEntry }) {
  const gameId = game.id;
  const s = useGameSession(gameId);
  const update = s.updateStatus;

  return (
    <>
      {/* At most 60 rem wide; narrower wherever the window holds less (a small screen, larger desktop text): a
          column wider than its card would put its edges, and the controls there, out of reach. */}
      <div className="relative flex w-full max-w-[60rem] min-w-0 flex-col gap-3" data-testid="game-page-body">
        <InstallDirectoryField
          defaultPath={s.installDir}
          finputState={s.downloading}
          isLanguageChanging={s.languageChanging}
          isGameRunning={s.isGameRunning}
          gameId={gameId}
          onPathChange={s.savePath}
        />
        <GameSelectors
          language={s.language}
          serverType={s.serverType}
          isLanguageChanging={s.languageChanging}
          isGameRunning={s.isGameRunning}
          onLanguageChange={s.onLanguageChange}
          onServerTypeChange={s.onServerTypeChange}
          languageSwitchProgress={s.languageProgress}
          serverTypes={game.serverTypes}
          languages={game.languages}
        />
        {update?.updateAvailable && (
          <p data-testid="update-line" className="text-sm text-amber-400">
            Update available{update.latestVersion ? `: ${update.latestVersion}` : ""}.
          </p>
        )}
        <GameActionButtons
          finputState={s.downloading}
          isLanguageChanging={s.languageChanging}
          isGameRunning={s.isGameRunning}
          downloadControlState={s.control}
          downloadLocked={s.downloadLocked}
          downloadLockLabel={s.downloadLocked ? `Another download is active (${s.activeId})` : undefined}
          launchDisabled={s.maintenance}
          launchDisabledLabel="Maintenance"
          onSettingsClick={() => s.setSettingsOpen(true)}
          onDownloadClick={s.onDownloadClick}
          onLaunchGame={s.onLaunchGame}
          onPauseDownload={s.onPauseDownload}
          onResumeDownload={s.onResumeDownload}
          onCancelDownload={s.onCancelDownload}
        />
        <div className="mt-5">
          <SessionDownloadPanel progress={s.progress} />
        </div>
      </div>
      <OverwriteDialog
        open={s.overwriteOpen}
        onClose={() => s.setOverwriteOpen(false)}
        mismatch={s.mismatch}
        confirmText={s.confirmText}
        setConfirmText={s.setConfirmText}
        onOverwrite={s.onOverwrite}
      />
      <SelectFolderDialog
        open={s.selectFolderOpen}
        onClose={() => s.setSelectFolderOpen(false)}
        installDir={s.installDir}
        onChoose={s.chooseFolder}
      />
      <SummaryDialog open={s.summaryOpen} summary={s.summary} onClose={s.closeSummary} onDownloadAgain={s.downloadAgain} />
      <GameSettingsDialog
        showSettings={s.settingsOpen}
        setShowSettings={s.setSettingsOpen}
        defaultPath={s.installDir}
        isGameRunning={s.isGameRunning}
        gameId={gameId}
      />
      <VersionTag />
    </>
  );
}

function NotAvailable({ gameId }: { gameId: string }) {
  const label = findGame(gameId)?.label || gameId;
  return (
    <div className="flex flex-col items-center gap-3 py-10 text-center" data-testid="game-not-available">
      <h2 className="text-2xl font-bold tracking-widest text-white uppercase">{label} is not available yet</h2>
      <p className="max-w-md text-sm text-gray-400">
        This game is not available yet. Choose a supported game from the sidebar to download and launch.
      </p>
    </div>
  );
}

export function GamePage() {
  const gameId = useRouteGameId();
  const game = findGame(gameId);

  return (
    // The paddings leave room for the update line and a folder hint at 1550 x 800 without a scrollbar.
    <div className="h-full overflow-y-auto px-4 py-6 xl:px-8" data-testid="game-page" data-game={gameId}>
      <Card>
        <Logo />
        {game?.supported ? <SupportedGamePage game={game} /> : <NotAvailable gameId={gameId} />}
      </Card>
    </div>
  );
}
