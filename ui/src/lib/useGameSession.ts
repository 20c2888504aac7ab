import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { errorText, invoke, listen, type UnlistenFn } from "./bridge";
import { controlStateFromAnswer, type ControlState, type DownloadErrorRecord, type DownloadSummary } from "./download";
import { DownloadProgress } from "./downloadProgress";
import { useWindowFocused } from "./focus";
import { isInMaintenance } from "./maintenance";
import { NotificationService } from "./notifications";
import { readSummaries } from "./summaryInbox";
import type { ServerStatus } from "./serverStatus";
import { Timing } from "./timing";
import { useServerStatus } from "./useServerStatus";

export type GameUpdateStatus = {
  currentVersion: string | null;
  latestVersion: string | null;
  updateAvailable: boolean;
};

export type Mismatch = { found: string; requested: string; path: string };

export const OverwriteWord = "overwrite";

/** The overwrite dialog's confirm word, accepted with blanks around it and in any case. */
export function isOverwriteConfirmed(text: string): boolean {
  return text.trim().toLowerCase() === OverwriteWord;
}

const NoServers: ServerStatus[] = [];

type Payload = Record<string, unknown>;
const isPayload = (value: unknown): value is Payload =>
  value !== null && typeof value === "object" && !Array.isArray(value);
const text = (value: unknown) => (typeof value === "string" ? value : "");
const count = (value: unknown) => (typeof value === "number" ? value : 0);

/** Registers event handlers; the returned function removes each once its registration is done. */
function subscribe(handlers: Record<string, (payload: unknown) => void>): () => void {
  let removed = false;
  const stops: UnlistenFn[] = [];
  for (const [name, handler] of Object.entries(handlers)) {
    listen(name, ({ payload }) => handler(payload)).then((stop) => {
      if (removed) stop();
      else stops.push(stop);
    });
  }
  return () => {
    removed = true;
    stops.forEach((stop) => stop());
  };
}

/** Everything the game page knows about its game during one visit, and what the player can do. */
export function useGameSession(gameId: string) {
  const focused = useWindowFocused();

  const [installDir, setInstallDir] = useState("");
  const [downloading, setDownloading] = useState(false);
  // The download panel's figures: changed by the progress events, drawn by the panel alone.
  const [progress] = useState(() => new DownloadProgress());
  const [language, setLanguage] = useState("enu");
  const [serverType, setServerType] = useState("main");
  const [languageChanging, setLanguageChanging] = useState(false);
  const [languageProgress, setLanguageProgress] = useState("");
  const [control, setControl] = useState<ControlState | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [gameRunning, setGameRunning] = useState(false);
  const [launchedId, setLaunchedId] = useState<string | null>(null);
  const [mismatch, setMismatch] = useState<Mismatch | null>(null);
  const [overwriteOpen, setOverwriteOpen] = useState(false);
  const [confirmText, setConfirmText] = useState("");
  const [selectFolderOpen, setSelectFolderOpen] = useState(false);
  const [summary, setSummary] = useState<DownloadSummary | null>(null);
  const [summaryOpen, setSummaryOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Kept for the record; the summary dialog already reports failed files.
  const downloadError = useRef<DownloadErrorRecord | null>(null);

  // The process poll numbers its requests so that an answer can be placed before or after a launch.
  const pollSeq = useRef(0);
  const launchSeq = useRef(0);
  const lastRunning = useRef(false);
  const launched = useRef<string | null>(null);
  const lastNotifiedVersion = useRef<string | null>(null);

  const servers = useServerStatus(gameId).data ?? NoServers;
  const updateStatus = useQuery({
    queryKey: ["gameUpdateStatus", gameId],
    queryFn: () => invoke<GameUpdateStatus>("check_game_update_command", { gameId }),
    refetchInterval: focused ? Timing.gameUpdatePollFocusedMs : Timing.gameUpdatePollBackgroundMs,
    refetchIntervalInBackground: true,
  }).data;

  useEffect(() => {
    let live = true;
    const poll = () => {
      const seq = ++pollSeq.current;
      invoke<boolean>("check_game_running", { gameId }).then(
        (answer) => {
          if (!live) return;
          const running = answer === true;
          const wasRunning = lastRunning.current;
          lastRunning.current = running;
          setGameRunning(running);
          let show = wasRunning && !running;
          // A game that ends before any poll saw it running still brings the window back, but
          // only an answer to a poll sent after the launch speaks for the launched game.
          if (!running && launched.current !== null && seq > launchSeq.current) {
            show = true;
            launched.current = null;
            setLaunchedId(null);
          }
          if (show) invoke("show_main_window_command").catch((err) => console.error("Error showing main window:", err));
        },
        (err) => console.error("Error checking game process:", err),
      );
    };
    poll();
    const timer = setInterval(poll, Timing.gameProcessPollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [gameId]);

  useEffect(() => {
    let live = true;
    invoke<string | null>("get_active_download_game_id").then(
      (id) => live && setActiveId(typeof id === "string" && id !== "" ? id : null),
      () => live && setActiveId(null),
    );
    invoke<boolean>("get_installation_state_command", { gameId }).then(
      (state) => live && setDownloading(state === true),
      (err) => console.error("Error fetching installation state:", err),
    );
    invoke("get_download_state", { gameId }).then(
      (answer) => {
        const state = controlStateFromAnswer(answer);
        if (live && state) setControl(state);
      },
      () => undefined,
    );
    invoke<string | null>("get_install_dir_command", { gameId }).then(
      (dir) => live && setInstallDir(typeof dir === "string" ? dir.trim() : ""),
      (err) => console.error("Error fetching default path:", err),
    );

    const mine = (payload: unknown): payload is Payload => isPayload(payload) && payload.gameId === gameId;
    const unsubscribe = subscribe({
      updateEvent: (p) => mine(p) && progress.progress(p),
      updateTextEvent: (p) => mine(p) && progress.fileText(p),
      set_installation_state_value: (p) => mine(p) && progress.stage(p),
      installationFileInputState: (p) => {
        if (!isPayload(p) || typeof p.state !== "boolean") return;
        setActiveId(p.state && typeof p.gameId === "string" ? p.gameId : null);
        if (p.gameId !== gameId) return;
        setDownloading(p.state);
        if (!p.state) setControl(null);
      },
      downloadStatsEvent: (p) => mine(p) && progress.stats(p),
      installation_mismatch: (p) => {
        if (!mine(p)) return;
        setMismatch({ found: text(p.found), requested: text(p.requested), path: text(p.path) });
        setConfirmText("");
        setOverwriteOpen(true);
      },
      downloadError: (p) => {
        if (!mine(p)) return;
        downloadError.current = {
          gameId,
          failed_files: count(p.failed_files),
          total_files: count(p.total_files),
          message: text(p.message),
        };
      },
      language_switch_progress: (p) => {
        if (typeof p === "string") setLanguageProgress(p);
      },
    });
    const stopSummaries = readSummaries(gameId, (summary) => {
      setSummary(summary);
      setSummaryOpen(true);
    });

    Promise.all([invoke<string>("get_language_command"), invoke<string>("get_server_type_command", { gameId })]).then(
      ([storedLanguage, storedServerType]) => {
        if (!live) return;
        if (typeof storedLanguage === "string") setLanguage(storedLanguage);
        if (typeof storedServerType === "string") setServerType(storedServerType);
      },
      (err) => console.error("Error loading settings:", err),
    );

    return () => {
      live = false;
      unsubscribe();
      stopSummaries();
      progress.dispose();
    };
  }, [gameId, progress]);

  // The notice follows each new answer, and the cached answer once on entry.
  useEffect(() => {
    if (!updateStatus) return;
    if (!updateStatus.updateAvailable) {
      lastNotifiedVersion.current = null;
      return;
    }
    const latest = typeof updateStatus.latestVersion === "string" ? updateStatus.latestVersion : null;
    if (latest !== null && latest === lastNotifiedVersion.current) return;
    lastNotifiedVersion.current = latest;
    NotificationService.warning(
      "Update available",
      latest !== null ? `New version ${latest} is available.` : "A new update is available.",
    );
  }, [updateStatus]);

  const maintenance = useMemo(() => isInMaintenance(gameId, serverType, servers), [gameId, serverType, servers]);
  const downloadLocked = activeId !== null && activeId !== gameId;
  const isGameRunning = gameRunning && launchedId === gameId;

  /** Starts (or joins) this game's download; waits until the core ends it. */
  const startStep = async (overwrite?: string) => {
    const alreadyRunning = await invoke<boolean>("get_installation_state_command", { gameId });
    if (alreadyRunning !== true) {
      await invoke("download_logic", overwrite ? { gameId, overwrite } : { gameId });
      // The command also resolves at once when another game's download won a race, and after a
      // finished download the core has already cleared its state: only a download that still
      // runs may show as running.
      const stillRunning = await invoke<boolean>("get_installation_state_command", { gameId });
      if (stillRunning !== true) return;
      setControl("Running");
      setActiveId(gameId);
    }
    setDownloading(true);
  };

  const onDownloadClick = async () => {
    if (!installDir) {
      setSelectFolderOpen(true);
      return;
    }
    try {
      const answer = await invoke<string | null>("get_active_download_game_id");
      const active = typeof answer === "string" && answer !== "" ? answer : null;
      setActiveId(active);
      if (active !== null && active !== gameId) {
        NotificationService.warning(
          "Download already in progress",
          `A download is active for '${active}'. Pause/cancel it before starting another.`,
        );
        return;
      }
      await startStep();
    } catch (err) {
      console.error("Error initiating download:", err);
    }
  };

  const onOverwrite = async () => {
    if (!isOverwriteConfirmed(confirmText)) return;
    setOverwriteOpen(false);
    try {
      await startStep(OverwriteWord);
    } catch (err) {
      console.error("Error overwriting installation:", err);
      NotificationService.error("Overwrite failed", errorText(err));
    }
  };

  // A cancel leaves the page downloading, with Launch shown but disabled, until the core has ended
  // the run: its reset clears the flag right after the run's summary.
  const controlAction = (cmd: string, next: ControlState, failure: string) => async () => {
    try {
      await invoke(cmd, { gameId });
      setControl(next);
    } catch (err) {
      console.error(failure, err);
    }
  };

  const onLaunchGame = async () => {
    if (!installDir) {
      setSelectFolderOpen(true);
      return;
    }
    if (maintenance) {
      NotificationService.warning("Server Maintenance", "Server is currently in maintenance. Launch is disabled.");
      return;
    }
    try {
      await invoke("launch_game_command", { gameId });
      launched.current = gameId;
      launchSeq.current = pollSeq.current;
      setLaunchedId(gameId);
      await invoke("hide_main_window_command");
    } catch (err) {
      console.error("Error launching game:", err);
    }
  };

  const onLanguageChange = async (code: string) => {
    const previous = language;
    setLanguage(code);
    setLanguageChanging(true);
    setLanguageProgress("Starting language switch...");
    try {
      await invoke("set_language_command", { language: code, gameId });
    } catch (err) {
      console.error("Error setting language:", err);
      setLanguage(previous);
    } finally {
      setLanguageChanging(false);
      setLanguageProgress("");
    }
  };

  const onServerTypeChange = async (value: string) => {
    try {
      await invoke("set_server_type_command", { serverType: value, gameId });
      setServerType(value);
      const stored = await invoke<string>("get_server_type_command", { gameId });
      if (typeof stored === "string" && stored !== value) {
        console.warn("Server type mismatch - reverting to:", stored);
        setServerType(stored);
      }
    } catch (err) {
      console.error("Error setting server type:", err);
    }
  };

  const savePath = async (dir: string) => {
    try {
      await invoke("save_install_dir_command", { dir, gameId });
      setInstallDir(dir);
      setSelectFolderOpen(false);
    } catch (err) {
      console.error("Error saving path:", err);
    }
  };

  const chooseFolder = async () => {
    try {
      const picked = await invoke<string | null>("open_directory_dialog", { defaultPath: installDir || null });
      if (typeof picked === "string" && picked !== "") await savePath(picked);
    } catch (err) {
      console.error("Error selecting install directory:", err);
    }
  };

  const closeSummary = () => {
    setSummaryOpen(false);
    setSummary(null);
  };

  return {
    // state
    progress,
    installDir,
    downloading,
    language,
    serverType,
    languageChanging,
    languageProgress,
    control,
    activeId,
    downloadLocked,
    isGameRunning,
    maintenance,
    updateStatus,
    mismatch,
    overwriteOpen,
    confirmText,
    selectFolderOpen,
    summary,
    summaryOpen,
    settingsOpen,
    // actions
    setConfirmText,
    setOverwriteOpen,
    setSelectFolderOpen,
    setSettingsOpen,
    onDownloadClick,
    onOverwrite,
    onPauseDownload: controlAction("pause_download", "Paused", "Error pausing download:"),
    onResumeDownload: controlAction("resume_download", "Running", "Error resuming download:"),
    onCancelDownload: controlAction("cancel_download", "Cancelled", "Error cancelling download:"),
    onLaunchGame,
    onLanguageChange,
    onServerTypeChange,
    savePath,
    chooseFolder,
    closeSummary,
    downloadAgain: () => {
      closeSummary();
      onDownloadClick();
    },
  };
}

export type GameSession = ReturnType<typeof useGameSession>;
