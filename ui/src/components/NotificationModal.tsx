import { useEffect, useState } from "react";
import { AlertTriangle, CheckCircle2, Info, XCircle } from "lucide-react";
import { invoke, listen } from "../lib/bridge";
import {
  notificationKind,
  showToast,
  ShowNotificationEvent,
  type NotificationRecord,
} from "../lib/notifications";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";

type QueuedModal = { id: string; title: string; message: string; type: string };

function TypeIcon({ type }: { type: string }) {
  const common = "h-6 w-6 shrink-0";
  switch (notificationKind(type)) {
    case "success":
      return <CheckCircle2 aria-hidden className={`${common} text-green-500`} />;
    case "error":
      return <XCircle aria-hidden className={`${common} text-red-500`} />;
    case "warning":
      return <AlertTriangle aria-hidden className={`${common} text-yellow-500`} />;
    default:
      return <Info aria-hidden className={`${common} text-blue-500`} />;
  }
}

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
    <Dialog
      open={current !== undefined}
      onOpenChange={(open) => {
        if (!open && current) dismiss(current.id);
      }}
    >
      {current && (
        <DialogContent key={current.id} width="max-w-[425px]" describedBy="qm-notification-message">
          <DialogTitle className="flex items-center gap-3 pr-6 text-lg font-semibold text-white">
            <TypeIcon type={current.type} />
            <span>{current.title}</span>
          </DialogTitle>
          <DialogDescription id="qm-notification-message" className="text-sm whitespace-pre-line text-gray-300">
            {current.message}
          </DialogDescription>
          <div className="flex justify-end">
            <Button className="bg-brand text-white hover:bg-brand/85" onClick={() => dismiss(current.id)}>
              OK
            </Button>
          </div>
        </DialogContent>
      )}
    </Dialog>
  );
}
