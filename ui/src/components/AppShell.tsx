import { useEffect, useState } from "react";
import { Toaster } from "sonner";
import { useLocation } from "wouter";
import { invoke, listen } from "../lib/bridge";
import { firstCommands } from "../lib/firstCommands";
import { frameGameId } from "../lib/routes";
import {
  isWindowMinimized,
  MainWindowLabel,
  MinimizeToTrayChangedEvent,
  WindowResizedEvent,
  type WindowResizedPayload,
} from "../lib/shell";
import { Timing } from "../lib/timing";
import { AppRoutes } from "../routes";
import { Background } from "./Background";
import { GameSidebar } from "./GameSidebar";
import { NotificationModal } from "./NotificationModal";
import { ServerStatusPanel } from "./ServerStatusPanel";
import { TopNav } from "./TopNav";
import { UpdateModal } from "./UpdateModal";

/** Hides the window to the tray when it is minimised while minimise-to-tray is on. */
function useMinimizeToTray() {
  const [minimizeToTray, setMinimizeToTray] = useState(true);

  useEffect(() => {
    firstCommands()
      .minimizeToTray.then((value) => setMinimizeToTray(Boolean(value)))
      .catch((err) => console.error("Failed to load minimize-to-tray setting:", err));
    let unlisten: (() => void) | undefined;
    let removed = false;
    listen(MinimizeToTrayChangedEvent, ({ payload }) => setMinimizeToTray(Boolean(payload))).then((stop) => {
      if (removed) stop();
      else unlisten = stop;
    });
    return () => {
      removed = true;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let removed = false;
    listen<WindowResizedPayload>(WindowResizedEvent, ({ payload }) => {
      if (!minimizeToTray || payload?.label !== MainWindowLabel) return;
      isWindowMinimized(MainWindowLabel)
        .then((minimized) => {
          if (minimized === true) return invoke("hide_main_window_command").catch(() => undefined);
        })
        .catch((err) => console.error("Failed to read the window state:", err));
    }, MainWindowLabel).then((stop) => {
      if (removed) stop();
      else unlisten = stop;
    });
    return () => {
      removed = true;
      unlisten?.();
    };
  }, [minimizeToTray]);
}

// Toasts at the top right start below the 4 rem top bar, so that they never cover its links.
const ToasterOffset = { top: "calc(4rem + 16px)" };

export function AppShell() {
  const [path] = useLocation();
  useMinimizeToTray();

  return (
    <>
      <TopNav />
      <Background>
        {/* The game list and the server status keep their full widths where the window holds them at the page's
            zoom, and narrow below that, so that the routed screen between them keeps room for its controls. */}
        <div className="relative flex h-full min-h-[calc(100vh-4rem)]">
          <GameSidebar />
          <main className="relative min-w-0 flex-1 overflow-hidden">
            <AppRoutes />
          </main>
          <aside className="w-56 shrink-0 overflow-y-auto border-l border-white/5 px-3 py-6 md:w-72 xl:w-[26rem] xl:px-5">
            <ServerStatusPanel gameId={frameGameId(path)} />
          </aside>
        </div>
      </Background>
      <UpdateModal />
      <NotificationModal />
      <Toaster position="top-right" offset={ToasterOffset} duration={Timing.toastDurationMs} closeButton theme="dark" />
    </>
  );
}
