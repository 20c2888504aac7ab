import { useEffect, useState, type ReactNode } from "react";
import { m } from "motion/react";
import { toast } from "sonner";
import { errorText, invoke } from "../lib/bridge";
import { cn } from "../lib/cn";
import { gameLabel } from "../lib/games";
import { openUrl } from "../lib/shell";
import { usePageSettings } from "../lib/usePageSettings";
import { Checkbox } from "./ui/checkbox";
import { Dialog, DialogContent, DialogTitle } from "./ui/dialog";

export type GameSettingsDialogProps = {
  showSettings: boolean;
  setShowSettings: (open: boolean) => void;
  defaultPath: string;
  isGameRunning: boolean;
  gameId: string;
};

const hoverPress = { whileHover: { scale: 1.02 }, whileTap: { scale: 0.98 } };

function DialogButton({
  children,
  onClick,
  disabled,
  className,
  hint,
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  className: string;
  hint?: string;
}) {
  return (
    <span className="group relative block">
      <m.button
        type="button"
        disabled={disabled}
        onClick={onClick}
        {...(disabled ? {} : hoverPress)}
        className={cn(
          "w-full cursor-pointer rounded-md border border-white/10 px-4 py-2 text-sm font-medium text-white transition-colors",
          "outline-none focus-visible:ring-2 focus-visible:ring-brand/60 disabled:cursor-not-allowed disabled:opacity-50",
          className,
        )}
      >
        {children}
      </m.button>
      {hint && (
        <span
          role="tooltip"
          className="pointer-events-none absolute bottom-full left-1/2 z-10 mb-1 hidden -translate-x-1/2 rounded-md border border-edge bg-panel/95 px-2 py-1 text-xs whitespace-nowrap text-ink group-hover:block"
        >
          {hint}
        </span>
      )}
    </span>
  );
}

const blueButton = "bg-gradient-to-r from-brand/80 to-brand/40";
const violetButton = "bg-gradient-to-r from-[#9b4dff]/80 to-[#9b4dff]/40";
const donateButton = "border-none bg-gradient-to-r from-brand to-violet shadow-lg shadow-violet/30";
const fieldLabel = "text-xs font-bold tracking-wider text-gray-400 uppercase";
const heading = "text-sm font-semibold tracking-wide text-white";

// The panel rises 20 px from 95 % of its size while it fades in.
const panelEntrance = {
  initial: { opacity: 0, y: 20, scale: 0.95 },
  animate: { opacity: 1, y: 0, scale: 1 },
  transition: { duration: 0.3, ease: [0.4, 0, 0.2, 1] as const, scale: { duration: 0.2 } },
};

const rise = (delay: number) => ({
  initial: { opacity: 0, y: 10 },
  animate: { opacity: 1, y: 0 },
  transition: { duration: 0.3, delay },
});

/** Runs a fix or tool command of the game folder and reports it in a toast. */
async function runFolderCommand(cmd: string, installDir: string, done: string, failed: string) {
  try {
    await invoke(cmd, { installDir });
    toast.success(done);
  } catch (err) {
    console.error(`${failed}:`, err);
    toast.error(`${failed}: ${errorText(err)}`);
  }
}

/** Per-game settings: renderer fixes, game tools, launch options and the donation links. */
export function GameSettingsDialog({ showSettings, setShowSettings, defaultPath, isGameRunning, gameId }: GameSettingsDialogProps) {
  const settings = usePageSettings();
  const [prefix, setPrefix] = useState("");
  const [args, setArgs] = useState("");
  const [asAdmin, setAsAdmin] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!showSettings) return;
    let live = true;
    Promise.all([
      invoke<string | null>("get_launch_prefix_command", { gameId }),
      invoke<string | null>("get_launch_args_command", { gameId }),
      invoke<boolean>("get_launch_as_admin_command", { gameId }),
    ]).then(
      ([storedPrefix, storedArgs, storedAdmin]) => {
        if (!live) return;
        setPrefix(typeof storedPrefix === "string" ? storedPrefix : "");
        setArgs(typeof storedArgs === "string" ? storedArgs : "");
        setAsAdmin(storedAdmin === true);
      },
      (err) => console.error("Failed to load launch options:", err),
    );
    return () => {
      live = false;
    };
  }, [showSettings, gameId]);

  const save = async () => {
    setSaving(true);
    // Each setter rewrites the whole configuration, so they go one after another.
    const writes: Array<[string, Record<string, unknown>]> = [
      ["set_launch_prefix_command", { prefix, gameId }],
      ["set_launch_args_command", { args, gameId }],
      ["set_launch_as_admin_command", { enabled: asAdmin, gameId }],
    ];
    let firstFailure: { error: unknown } | undefined;
    for (const [cmd, cmdArgs] of writes) {
      try {
        await invoke(cmd, cmdArgs);
      } catch (error) {
        firstFailure ??= { error };
      }
    }
    if (firstFailure) {
      console.error("Failed to save launch options:", firstFailure.error);
      toast.error(`Failed to save launch options: ${errorText(firstFailure.error)}`);
    } else {
      toast.success("Launch options saved");
    }
    setSaving(false);
  };

  const noFolder = defaultPath === "";
  const fixHint = isGameRunning
    ? "Cannot modify renderer settings while game is running"
    : noFolder
      ? "Please set installation directory first"
      : "";
  const fixesDisabled = noFolder || isGameRunning;

  const open = (url: string | undefined) => {
    if (url) openUrl(url).catch(() => undefined);
  };

  return (
    <Dialog open={showSettings} onOpenChange={(next) => !next && setShowSettings(false)}>
      {showSettings && (
        <DialogContent
          width="max-w-[32rem]"
          look="border-edge bg-panel/95 backdrop-blur-md"
          overlayClassName="qm-dotted-screen"
          height="max-h-[85vh]"
          // The title and the close button stay in place while the body scrolls under them.
          layout="flex flex-col"
          entrance={panelEntrance}
          testId="game-settings-dialog"
        >
          <div className="shrink-0 px-6 pt-6 pb-4">
            <DialogTitle className="pr-6 text-lg font-semibold text-white">{gameLabel(gameId)} Settings</DialogTitle>
          </div>
          <m.div {...rise(0.1)} data-testid="game-settings-body" className="grid min-h-0 gap-5 overflow-y-auto px-6 pb-6">
            <section className="grid gap-2">
              <h3 className={heading}>Renderer Fixes</h3>
              <DialogButton
                className={blueButton}
                disabled={fixesDisabled}
                hint={fixHint}
                onClick={() => {
                  console.log("Attempting to reset default renderer");
                  runFolderCommand(
                    "fix_default_renderer",
                    defaultPath,
                    "Default renderer has been reset",
                    "Failed to reset default renderer",
                  );
                }}
              >
                Reset Default Renderer
              </DialogButton>
              <DialogButton
                className={violetButton}
                disabled={fixesDisabled}
                hint={fixHint}
                onClick={() => {
                  console.log("Attempting to fix flickering");
                  runFolderCommand("fix_flicker", defaultPath, "Flickering has been fixed", "Failed to fix flickering");
                }}
              >
                Fix Flickering
              </DialogButton>
            </section>
            <m.section {...rise(0.2)} className="grid gap-2">
              <h3 className={heading}>Game Tools</h3>
              <DialogButton
                className={blueButton}
                disabled={noFolder}
                onClick={() => {
                  console.log("Starting UltraTeskMeter");
                  runFolderCommand(
                    "start_tool_ultratesk",
                    defaultPath,
                    "UltraTeskMeter started successfully",
                    "Failed to start UltraTeskMeter",
                  );
                }}
              >
                Start DPSMeter
              </DialogButton>
              <DialogButton
                className={blueButton}
                disabled={noFolder}
                onClick={() => {
                  console.log("Starting VorpenConsole");
                  runFolderCommand(
                    "start_tool_vorpenconsole",
                    defaultPath,
                    "VorpenConsole started successfully",
                    "Failed to start VorpenConsole",
                  );
                }}
              >
                Start VorpenConsole
              </DialogButton>
            </m.section>
            <m.section {...rise(0.4)} className="grid gap-3">
              <h3 className={heading}>Launch Options</h3>
              <div className="grid gap-1.5">
                <label htmlFor="launch-as-admin" className={fieldLabel}>
                  Run as Administrator (Windows)
                </label>
                <div className="flex items-center justify-between gap-3 rounded-md border border-edge px-3 py-2">
                  <span className="text-[11px] text-gray-400">
                    Use elevated privileges when launching the game to avoid permission errors.
                  </span>
                  <Checkbox id="launch-as-admin" checked={asAdmin} onChange={setAsAdmin} />
                </div>
              </div>
              <div className="grid gap-1.5">
                <label htmlFor="launch-prefix" className={fieldLabel}>
                  Launch Prefix (optional)
                </label>
                <input
                  id="launch-prefix"
                  value={prefix}
                  onChange={(event) => setPrefix(event.target.value)}
                  placeholder={'WINEPREFIX=... WINEDLLOVERRIDES="version=n,b" wine'}
                  className="rounded-md border border-edge bg-background/60 px-3 py-2 text-sm text-white outline-none select-text placeholder:text-gray-500 focus:border-brand/60"
                />
                <span className="text-[11px] text-gray-400">
                  For Wine/Linux, add env vars or a command prefix. This will run before the game binary.
                </span>
              </div>
              <div className="grid gap-1.5">
                <label htmlFor="launch-args" className={fieldLabel}>
                  Extra Arguments (optional)
                </label>
                <textarea
                  id="launch-args"
                  value={args}
                  onChange={(event) => setArgs(event.target.value)}
                  placeholder="-noweb -noauthgg"
                  className="min-h-20 resize-y rounded-md border border-edge bg-background/60 px-3 py-2 text-sm text-white outline-none select-text placeholder:text-gray-500 focus:border-brand/60"
                />
              </div>
              <DialogButton
                className="bg-gradient-to-r from-brand/80 to-violet/60"
                disabled={saving}
                onClick={save}
              >
                {saving ? "Saving..." : "Save Launch Options"}
              </DialogButton>
            </m.section>
            <section className="grid gap-2">
              <h3 className={heading}>Support the Project</h3>
              <div className="grid grid-cols-2 gap-3">
                <DialogButton className={donateButton} onClick={() => open(settings?.donateDeveloperUrl)}>
                  Support the Developer
                </DialogButton>
                <DialogButton className={donateButton} onClick={() => open(settings?.donateProjectUrl)}>
                  Support the Project
                </DialogButton>
              </div>
            </section>
          </m.div>
        </DialogContent>
      )}
    </Dialog>
  );
}
