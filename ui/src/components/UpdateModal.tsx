import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { invoke, listen } from "../lib/bridge";
import { firstCommands } from "../lib/firstCommands";
import { NotificationToastClass } from "../lib/notifications";
import { SelfUpdateScheduler, updaterLog, type OfferedUpdate } from "../lib/selfUpdate";
import { checkForSelfUpdate } from "../lib/shell";
import { failureText, withHint } from "../lib/updater";

// The dialog and its Markdown come only with an offered update.
const UpdateDialog = lazy(() => import("./UpdateDialog").then((module) => ({ default: module.UpdateDialog })));

export const UpdateAvailableEvent = "update_available";

// This dialog's toasts sit at the bottom right in the dark style of the core's notifications.
const toastOptions = { position: "bottom-right" as const, className: NotificationToastClass };

/** Offers a newer launcher version and installs it on request. */
export function UpdateModal() {
  const [open, setOpen] = useState(false);
  const [offer, setOffer] = useState<OfferedUpdate | null>(null);
  const [installing, setInstalling] = useState(false);
  const installingRef = useRef(false);
  const exePath = useRef<string | null>(null);

  useEffect(() => {
    firstCommands().exePath.then(
      (path) => {
        exePath.current = typeof path === "string" ? path : JSON.stringify(path);
      },
      () => {
        exePath.current = null;
      },
    );
    const scheduler = new SelfUpdateScheduler({
      check: checkForSelfUpdate,
      prompt: (next) => {
        updaterLog("debug", "Update modal diagnostics", { version: next.version, updateRid: next.handle, exePath: exePath.current });
        setOffer(next);
        setOpen(true);
      },
      checkFailed: (message) => toast.error(message, toastOptions),
      installing: () => installingRef.current,
    });
    scheduler.start();
    let unlisten: (() => void) | undefined;
    let removed = false;
    listen(UpdateAvailableEvent, ({ payload }) => void scheduler.announce(payload)).then((stop) => {
      if (removed) stop();
      else unlisten = stop;
    });
    return () => {
      removed = true;
      unlisten?.();
      scheduler.stop();
    };
  }, []);

  const install = async () => {
    installingRef.current = true;
    setInstalling(true);
    toast.info("Downloading update...", toastOptions);
    updaterLog("info", "Starting update install", { version: offer?.version, exePath: exePath.current });
    try {
      const result = await invoke("install_update_now");
      updaterLog("info", "Backend update install finished", result);
      toast.success("Update installed. Close and re-open the app from the same shortcut.", toastOptions);
      setOpen(false);
    } catch (err) {
      updaterLog("error", "Install failed", { error: failureText(err) });
      console.error("Failed to install update:", err);
      const text = failureText(err);
      toast.error(withHint(`Failed to install update: ${text}`, text), toastOptions);
    } finally {
      installingRef.current = false;
      setInstalling(false);
    }
  };

  return (
    offer && (
      <Suspense fallback={null}>
        <UpdateDialog open={open} setOpen={setOpen} offer={offer} installing={installing} install={install} />
      </Suspense>
    )
  );
}
