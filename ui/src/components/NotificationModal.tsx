import { lazy, Suspense, useEffect, useState } from "react";
import { invoke, listen } from "../lib/bridge";
import { showToast, ShowNotificationEvent, type NotificationRecord } from "../lib/notifications";
import type { QueuedModal } from "./NotificationDialog";

// Modal notifications are rare: their dialog loads with the first one.
const NotificationDialog = lazy(() =>
  import("./NotificationDialog").then((module) => ({ default: module.NotificationDialog })),
);

/** Turns every "show_notification" into a toast or a queued dialog; signals readiness to the core. */
export function NotificationModal() {
  const [queue, setQueue] = useState<QueuedModal[]>([]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let removed = false;
    listen<NotificationRecord>(ShowNotificationEvent, ({ payload }) => {
      const record = (payload ?? {}) as Partial<NotificationRecord>;
      console.log(
        record.timestamp || new Date().toISOString(),
        "Notification:",
        record.title,
        record.message,
        record.type,
        record.display,
      );
      const title = typeof record.title === "string" ? record.title : "";
      const message = typeof record.message === "string" ? record.message : "";
      const type = typeof record.type === "string" ? record.type : "info";
      if (record.display === "modal") {
        const id = typeof record.id === "string" && record.id ? record.id : `${Date.now()}-${Math.random()}`;
        setQueue((current) => [...current, { id, title, message, type }]);
      } else {
        showToast(title, message, type);
      }
    }).then((stop) => {
      if (removed) {
        stop();
        return;
      }
      unlisten = stop;
      // Only now that the listener stands may the core flush what it held back.
      invoke("frontend_ready_command").catch((err) =>
        console.error("Failed to signal frontend ready (notifications may be missed):", err),
      );
    });
    return () => {
      removed = true;
      unlisten?.();
    };
  }, []);

  const current = queue[0];
  const dismiss = (id: string) => setQueue((items) => items.filter((item) => item.id !== id));

  return (
    queue.length > 0 && (
      <Suspense fallback={null}>
        <NotificationDialog current={current} dismiss={dismiss} />
      </Suspense>
    )
  );
}
