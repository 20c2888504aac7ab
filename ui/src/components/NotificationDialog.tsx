import { AlertTriangle, CheckCircle2, Info, XCircle } from "lucide-react";
import { notificationKind } from "../lib/notifications";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";

export type QueuedModal = { id: string; title: string; message: string; type: string };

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

/** The first queued modal notification; loaded when the first one arrives. */
export function NotificationDialog({
  current,
  dismiss,
}: {
  current: QueuedModal | undefined;
  dismiss: (id: string) => void;
}) {
  return (
    <Dialog
      open={current !== undefined}
      onOpenChange={(open) => {
        if (!open && current) dismiss(current.id);
      }}
    >
      {current && (
        // The core's texts may hold a path or a server's message without a blank.
        <DialogContent key={current.id} width="max-w-[425px]" describedBy="qm-notification-message" className="wrap-anywhere">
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
