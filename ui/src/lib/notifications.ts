import { toast } from "sonner";
import { invoke } from "./bridge";

export type NotificationType = "success" | "error" | "warning" | "info";

/** The record that arrives with "show_notification". */
export type NotificationRecord = {
  title: string;
  message: string;
  type: string;
  display: string;
  timestamp?: string;
  id: string;
};

export const ShowNotificationEvent = "show_notification";

/** Any type the page does not know (such as "warn") is shown like "info". */
export function notificationKind(type: unknown): NotificationType {
  return type === "success" || type === "error" || type === "warning" ? type : "info";
}

export function toastText(title: string | null | undefined, message: string | null | undefined): string {
  const body = message ?? "";
  return title ? `${title}: ${body}` : body;
}

export const NotificationToastClass = "qm-notification-toast";

/** A local toast at the bottom right, where the core's notifications appear. */
export function showToast(title: string, message: string, type: string = "info"): void {
  const text = toastText(title, message);
  const options = { position: "bottom-right" as const, className: NotificationToastClass };
  switch (notificationKind(type)) {
    case "success":
      toast.success(text, options);
      break;
    case "error":
      toast.error(text, options);
      break;
    case "warning":
      toast.warning(text, options);
      break;
    default:
      toast.info(text, options);
  }
}

function sendNotification(title: string, message: string, type: NotificationType = "info"): Promise<void> {
  return invoke("send_notification_command", { title, message, notificationType: type }).then(
    () => undefined,
    (err) => {
      console.error("Failed to send notification:", err);
      showToast(title, message, type);
    },
  );
}

function sendModalNotification(title: string, message: string, type: NotificationType = "info"): Promise<void> {
  return invoke("send_modal_notification_command", { title, message, notificationType: type }).then(
    () => undefined,
    (err) => {
      console.error("Failed to send modal notification:", err);
      showToast(title, message, type);
    },
  );
}

function sendCriticalModal(title: string, message: string): Promise<void> {
  return invoke("send_critical_modal_command", { title, message }).then(
    () => undefined,
    (err) => {
      console.error("Failed to send critical modal:", err);
      showToast(title, message, "error");
    },
  );
}

function logWithNotification(level: string, message: string, component?: string): Promise<void> {
  const args: Record<string, unknown> = { level, message };
  if (component !== undefined) args.component = component;
  return invoke("log_with_notification_command", args).then(
    () => undefined,
    (err) => {
      console.error("Failed to log with notification:", err);
      if (level === "error" || level === "warn") {
        showToast(level.toUpperCase(), message, level === "error" ? "error" : "warning");
      }
    },
  );
}

/** The screens' way to notify the player: through the core, with a local toast as fallback. */
export const NotificationService = {
  sendNotification,
  sendModalNotification,
  sendCriticalModal,
  logWithNotification,
  showToast,
  success: (title: string, message: string) => sendNotification(title, message, "success"),
  error: (title: string, message: string) => sendNotification(title, message, "error"),
  warning: (title: string, message: string) => sendNotification(title, message, "warning"),
  info: (title: string, message: string) => sendNotification(title, message, "info"),
  modal: {
    success: (title: string, message: string) => sendModalNotification(title, message, "success"),
    error: (title: string, message: string) => sendModalNotification(title, message, "error"),
    warning: (title: string, message: string) => sendModalNotification(title, message, "warning"),
    info: (title: string, message: string) => sendModalNotification(title, message, "info"),
    critical: (title: string, message: string) => sendCriticalModal(title, message),
  },
} as const;
