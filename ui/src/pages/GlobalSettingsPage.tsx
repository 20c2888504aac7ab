import { useEffect, useState, type ReactNode } from "react";
import { m } from "motion/react";
import { toast } from "sonner";
import { ConfirmModal } from "../components/ConfirmModal";
import { Checkbox } from "../components/ui/checkbox";
import { emit, errorText, invoke } from "../lib/bridge";
import { cn } from "../lib/cn";
import { MinimizeToTrayChangedEvent, openUrl } from "../lib/shell";
import { Timing } from "../lib/timing";
import { usePageSettings } from "../lib/usePageSettings";

export const DiagnosticsToastId = "diagnostics";

/** The folder that holds a file: everything before the last "/", empty without one. */
export function parentFolder(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

const hoverPress = { whileHover: { scale: 1.02 }, whileTap: { scale: 0.98 } };

function OutlineButton({ children, onClick, className }: { children: ReactNode; onClick: () => void; className: string }) {
  return (
    <m.button
      type="button"
      onClick={onClick}
      {...hoverPress}
      className={cn(
        "cursor-pointer rounded-md border-2 bg-transparent px-4 py-2 text-sm font-medium text-white transition-colors outline-none",
        "focus-visible:ring-2 focus-visible:ring-brand/60",
        className,
      )}
    >
      {children}
    </m.button>
  );
}

function Block({ badge, tone, title, subtitle, children }: {
  badge: string;
  tone: "blue" | "orange";
  title: string;
  subtitle: string;
  children: ReactNode;
}) {
  return (
    <section className="grid gap-4">
      <header className="flex items-center gap-3">
        <span
          className={cn(
            "flex h-10 w-10 items-center justify-center rounded-md border text-xs font-bold",
            tone === "blue" ? "border-brand/50 bg-brand/10 text-brand" : "border-[#ff9800]/50 bg-[#ff9800]/10 text-[#ff9800]",
          )}
        >
          {badge}
        </span>
        <div>
          <h2 className="text-sm font-semibold tracking-wider text-white uppercase">{title}</h2>
          <p className="text-xs tracking-wider text-gray-400 uppercase">{subtitle}</p>
        </div>
      </header>
      {children}
    </section>
  );
}

export function GlobalSettingsPage() {
  const settings = usePageSettings();
  const [minimizeToTray, setMinimizeToTray] = useState(true);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [packagePath, setPackagePath] = useState("");
  const [packageFolder, setPackageFolder] = useState("");

  useEffect(() => {
    let live = true;
    invoke<boolean>("get_minimize_to_tray_command").then(
      (value) => live && setMinimizeToTray(value === true),
      (err) => console.error("Failed to load minimize-to-tray setting:", err),
    );
    return () => {
      live = false;
    };
  }, []);

  const switchMinimizeToTray = async (enabled: boolean) => {
    setMinimizeToTray(enabled);
    try {
      await invoke("set_minimize_to_tray_command", { enabled });
      await emit(MinimizeToTrayChangedEvent, enabled);
      toast.success(`Minimize to tray ${enabled ? "enabled" : "disabled"}`);
    } catch (err) {
      console.error("Failed to update minimize-to-tray setting:", err);
      toast.error(`Failed to update minimize-to-tray setting: ${errorText(err)}`);
    }
  };

  const generateLogs = async () => {
    toast.loading("Generating diagnostic logs...", { id: DiagnosticsToastId });
    try {
      const path = await invoke<string>("generate_diagnostics");
      const text = typeof path === "string" ? path : String(path);
      setPackagePath(text);
      setPackageFolder(parentFolder(text));
      toast.success("Diagnostic logs created successfully", {
        id: DiagnosticsToastId,
        duration: Timing.diagnosticsCreatedToastMs,
      });
      setConfirmOpen(true);
    } catch (err) {
      console.error("Failed to generate diagnostics:", err);
      toast.error(`Failed to generate diagnostics: ${errorText(err)}`, { id: DiagnosticsToastId });
    }
  };

  const openFolder = () => {
    invoke("open_folder_in_explorer", { path: packageFolder }).catch((err) => {
      console.error("Failed to open folder:", err);
      toast.error(`Couldn't open folder: ${errorText(err)}`);
    });
  };

  const open = (url: string | undefined) => {
    if (url) openUrl(url).catch(() => undefined);
  };

  return (
    <div className="h-full overflow-y-auto bg-background/50 px-4 py-6 xl:px-8 xl:py-8" data-testid="settings-page">
      <m.header initial={{ opacity: 0, y: 20 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.4 }}>
        <h1 className="text-3xl font-bold tracking-[0.15em] text-white uppercase">Global Settings</h1>
        <p className="mt-2 text-xs tracking-[0.3em] text-gray-400 uppercase">Configure launcher-wide preferences</p>
      </m.header>
      <div className="mt-8 grid gap-8 rounded-xl border border-brand/20 bg-background/70 p-6 shadow-xl shadow-black/40">
        <Block badge="UI" tone="blue" title="Launcher" subtitle="Behavior">
          <div className="flex items-center justify-between gap-4 rounded-lg border border-brand/20 px-4 py-3">
            <label htmlFor="minimize-to-tray" className="grid gap-0.5">
              <span className="text-sm text-ink">Minimize to tray</span>
              <span className="text-[11px] text-gray-400">Keep the launcher in the system tray when closing.</span>
            </label>
            <Checkbox id="minimize-to-tray" checked={minimizeToTray} onChange={switchMinimizeToTray} />
          </div>
        </Block>
        <Block badge="LOG" tone="orange" title="Support & Diagnostics" subtitle="Troubleshooting">
          {/* The button beside the text where the row holds both on one line each, else below it. */}
          <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-3 rounded-lg border border-[#ff9800]/20 px-4 py-3">
            <div className="grid flex-auto gap-0.5">
              <span className="text-sm text-ink">Generate Diagnostic Logs</span>
              <span className="text-[11px] text-gray-400">Create a support package with logs and system info.</span>
            </div>
            <OutlineButton className="shrink-0 border-brand/60 hover:bg-brand/10" onClick={generateLogs}>
              Generate Logs
            </OutlineButton>
          </div>
          <div className="pair-columns gap-3 [--pair-min:14rem]">
            <OutlineButton className="border-brand/60 hover:bg-brand/10" onClick={() => open(settings?.donateProjectUrl)}>
              Support the Project
            </OutlineButton>
            <OutlineButton
              className="border-[#ff9800]/60 hover:bg-[#ff9800]/10"
              onClick={() => open(settings?.donateDeveloperUrl)}
            >
              Support the Developer
            </OutlineButton>
          </div>
        </Block>
      </div>
      <ConfirmModal
        isOpen={confirmOpen}
        onClose={() => setConfirmOpen(false)}
        title="Diagnostics Package Created"
        message={"Diagnostics package has been created successfully.\n\nWould you like to open this folder in File Explorer?"}
        confirmText="Open Folder"
        cancelText="Close"
        variant="default"
        pathToCopy={packagePath}
        onConfirm={openFolder}
      />
    </div>
  );
}
