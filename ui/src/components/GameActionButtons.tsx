import type { ComponentType, ReactNode } from "react";
import { m } from "motion/react";
import { Download, Pause, Play, RotateCcw, Settings, Sparkles, Square } from "lucide-react";
import type { ControlState } from "../lib/download";
import { cn } from "../lib/cn";

export type GameActionButtonsProps = {
  finputState: boolean;
  isLanguageChanging: boolean;
  isGameRunning: boolean;
  downloadControlState?: ControlState | null;
  downloadLocked?: boolean;
  downloadLockLabel?: string;
  launchDisabled?: boolean;
  launchDisabledLabel?: string;
  onSettingsClick: () => void;
  onDownloadClick: () => void;
  onLaunchGame: () => void;
  onPauseDownload: () => void;
  onResumeDownload: () => void;
  onCancelDownload: () => void;
};

export type DownloadButtonContent = { icon: "sparkle" | "download"; label: string };

/** What the Download button shows: the first state that applies. */
export function downloadButtonContent(p: {
  finputState: boolean;
  isLanguageChanging: boolean;
  isGameRunning: boolean;
  downloadControlState?: ControlState | null;
  downloadLocked?: boolean;
  downloadLockLabel?: string;
}): DownloadButtonContent {
  if (p.finputState) return { icon: "sparkle", label: p.downloadControlState === "Paused" ? "Paused" : "Downloading..." };
  if (p.isLanguageChanging) return { icon: "sparkle", label: "Switching Language..." };
  if (p.isGameRunning) return { icon: "sparkle", label: "Game is running..." };
  if (p.downloadLocked) return { icon: "download", label: p.downloadLockLabel || "Download locked" };
  return { icon: "download", label: "Download" };
}

/** Which buttons the right cell holds. */
export function rightCell(finputState: boolean, control?: ControlState | null): "launch" | "pause" | "resume" {
  if (!finputState || control === "Cancelled") return "launch";
  return control === "Running" || !control ? "pause" : "resume";
}

const hoverPress = { whileHover: { scale: 1.02 }, whileTap: { scale: 0.98 } };

function ActionButton({
  className,
  disabled,
  onClick,
  children,
  testId,
  label,
  hint,
}: {
  className: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
  testId?: string;
  label?: string;
  hint?: string;
}) {
  return (
    <m.button
      type="button"
      data-testid={testId}
      aria-label={label}
      title={hint}
      disabled={disabled}
      onClick={onClick}
      {...(disabled ? {} : hoverPress)}
      className={cn(
        // At least 44 px high, higher when a label takes more lines than two.
        "flex min-h-11 cursor-pointer items-center justify-center gap-2 rounded-lg py-1 text-sm font-semibold text-white shadow-md shadow-black/30",
        "transition-colors outline-none focus-visible:ring-2 focus-visible:ring-brand/60",
        "disabled:cursor-not-allowed disabled:opacity-50",
        className,
      )}
    >
      {children}
    </m.button>
  );
}

function Pulsing({ children }: { children: ReactNode }) {
  return (
    <m.span
      className="flex items-center gap-2"
      animate={{ opacity: [0.5, 1, 0.5] }}
      transition={{ duration: 2.5, repeat: Infinity }}
    >
      {children}
    </m.span>
  );
}

function WithIcon({
  icon: Icon,
  label,
  wrap,
  small,
}: {
  icon: ComponentType<{ className?: string }>;
  label: string;
  /** Lines broken between words where the button is narrower than the label; otherwise one line. */
  wrap?: boolean;
  /** Smaller type, for a long label. */
  small?: boolean;
}) {
  // Never cut: a label's width (its longest word, where it wraps) is the least its button takes, and the
  // row gives way around it.
  return (
    <>
      <Icon className="h-4 w-4 shrink-0" />
      <span className={cn(wrap ? "text-left leading-tight" : "whitespace-nowrap", small && "text-xs")}>{label}</span>
    </>
  );
}

const slideIn = (delay: number) => ({
  initial: { opacity: 0, x: -10 },
  animate: { opacity: 1, x: 0 },
  transition: { duration: 0.3, delay },
});

/** Settings, Download, Launch Game, Pause or Resume, and Cancel. */
export function GameActionButtons(props: GameActionButtonsProps) {
  const {
    finputState,
    isLanguageChanging,
    isGameRunning,
    downloadControlState,
    downloadLocked = false,
    launchDisabled = false,
    launchDisabledLabel,
  } = props;
  const content = downloadButtonContent(props);
  // The lock's label shows only when no busy state comes first.
  const locked = downloadLocked && content.icon === "download";
  const cell = rightCell(finputState, downloadControlState);

  return (
    // Two halves side by side where each holds its buttons' labels, else the Launch (or Pause and Cancel) row
    // below the gear and Download. The row decides by what its labels take, never by a width in a query: the
    // web view's container queries count its zoomed pixels, and the labels differ by state.
    <div className="flex flex-wrap gap-3" data-testid="action-buttons">
      <div className="flex flex-[1_1_40%] gap-3">
        <ActionButton
          testId="settings-button"
          label="Game settings"
          className="w-11 shrink-0 border border-edge bg-panel hover:border-brand/60"
          onClick={props.onSettingsClick}
        >
          <Settings className="h-5 w-5 shrink-0 text-gray-300" />
        </ActionButton>
        <ActionButton
          testId="download-button"
          className="flex-1 px-4 bg-gradient-to-r from-brand/90 to-brand/60 hover:from-brand hover:to-brand/70"
          disabled={downloadLocked || finputState || isLanguageChanging || isGameRunning}
          onClick={props.onDownloadClick}
          // The lock label names the game that downloads: a cut could leave only the start of a
          // name that reads like this page's own, so it is shown whole, in smaller type.
          hint={locked ? content.label : undefined}
        >
          {content.icon === "sparkle" ? (
            <Pulsing>
              <WithIcon icon={Sparkles} label={content.label} wrap />
            </Pulsing>
          ) : (
            <WithIcon icon={Download} label={content.label} wrap={locked} small={locked} />
          )}
        </ActionButton>
      </div>
      <div className="flex flex-[1_1_40%] gap-3">
        {cell === "launch" ? (
          <ActionButton
            testId="launch-button"
            className="flex-1 px-4 bg-gradient-to-r from-violet/90 to-violet/60 hover:from-violet hover:to-violet/70"
            disabled={finputState || isLanguageChanging || launchDisabled}
            onClick={props.onLaunchGame}
          >
            <WithIcon icon={Play} label={launchDisabled ? launchDisabledLabel || "Maintenance" : "Launch Game"} />
          </ActionButton>
        ) : (
          <>
            <m.div {...slideIn(0)} className="flex flex-1">
              {cell === "pause" ? (
                <ActionButton
                  testId="pause-button"
                  className="flex-1 px-4 bg-amber-600 hover:bg-amber-500"
                  onClick={props.onPauseDownload}
                >
                  <WithIcon icon={Pause} label="Pause" />
                </ActionButton>
              ) : (
                <ActionButton
                  testId="resume-button"
                  className="flex-1 px-4 bg-green-600 hover:bg-green-500"
                  onClick={props.onResumeDownload}
                >
                  <WithIcon icon={RotateCcw} label="Resume" />
                </ActionButton>
              )}
            </m.div>
            <m.div {...slideIn(0.1)} className="flex flex-1">
              <ActionButton
                testId="cancel-button"
                className="flex-1 px-4 bg-red-600 hover:bg-red-500"
                onClick={props.onCancelDownload}
              >
                <WithIcon icon={Square} label="Cancel" />
              </ActionButton>
            </m.div>
          </>
        )}
      </div>
    </div>
  );
}
