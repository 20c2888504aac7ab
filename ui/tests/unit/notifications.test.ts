import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const toast = vi.hoisted(() => ({
  success: vi.fn(),
  error: vi.fn(),
  warning: vi.fn(),
  info: vi.fn(),
}));
vi.mock("sonner", () => ({ toast }));

import { NotificationService, notificationKind, showToast, toastText } from "../../src/lib/notifications";

const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];

function stubCore(reject: boolean) {
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (text: string) => {
          calls.push(JSON.parse(text));
          return Promise.resolve(reject ? { ok: false, error: "Log collector is not initialized" } : { ok: true, value: null });
        },
      },
    },
  };
}

beforeEach(() => {
  calls.length = 0;
  Object.values(toast).forEach((fn) => fn.mockClear());
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

/** The toasts shown, as "kind text". */
const shown = () =>
  Object.entries(toast).flatMap(([kind, fn]) =>
    fn.mock.calls.map(([text, options]) => `${kind} ${text} @${(options as { position?: string }).position}`),
  );

describe("toast text and kind", () => {
  it.each([
    ["Title", "Message", "Title: Message"],
    ["", "Only message", "Only message"],
    ["Warning", "", "Warning: "],
  ])("joins %j and %j", (title, message, text) => {
    expect(toastText(title, message)).toBe(text);
  });

  it.each([
    ["success", "success"],
    ["error", "error"],
    ["warning", "warning"],
    ["info", "info"],
    ["warn", "info"],
    ["critical", "info"],
    [undefined, "info"],
  ])("type %j shows as %s", (type, kind) => {
    expect(notificationKind(type)).toBe(kind);
  });

  it("shows local toasts at the bottom right", () => {
    showToast("Warning", "Disk low", "warn");
    showToast("", "Saved", "success");
    expect(shown()).toEqual(["success Saved @bottom-right", "info Warning: Disk low @bottom-right"]);
  });
});

describe("NotificationService", () => {
  type Case = { name: string; run: () => Promise<void>; cmd: string; args: Record<string, unknown>; fallback: string[] };
  const cases: Case[] = [
    {
      name: "warning",
      run: () => NotificationService.warning("Update available", "New version 1.2 is available."),
      cmd: "send_notification_command",
      args: { title: "Update available", message: "New version 1.2 is available.", notificationType: "warning" },
      fallback: ["warning Update available: New version 1.2 is available. @bottom-right"],
    },
    {
      name: "sendNotification default type",
      run: () => NotificationService.sendNotification("T", "M"),
      cmd: "send_notification_command",
      args: { title: "T", message: "M", notificationType: "info" },
      fallback: ["info T: M @bottom-right"],
    },
    {
      name: "modal.error",
      run: () => NotificationService.modal.error("Overwrite failed", "denied"),
      cmd: "send_modal_notification_command",
      args: { title: "Overwrite failed", message: "denied", notificationType: "error" },
      fallback: ["error Overwrite failed: denied @bottom-right"],
    },
    {
      name: "modal.critical",
      run: () => NotificationService.modal.critical("Crash", "It broke"),
      cmd: "send_critical_modal_command",
      args: { title: "Crash", message: "It broke" },
      fallback: ["error Crash: It broke @bottom-right"],
    },
    {
      name: "logWithNotification warn",
      run: () => NotificationService.logWithNotification("warn", "slow", "net"),
      cmd: "log_with_notification_command",
      args: { level: "warn", message: "slow", component: "net" },
      fallback: ["warning WARN: slow @bottom-right"],
    },
    {
      name: "logWithNotification error without component",
      run: () => NotificationService.logWithNotification("error", "bad"),
      cmd: "log_with_notification_command",
      args: { level: "error", message: "bad" },
      fallback: ["error ERROR: bad @bottom-right"],
    },
    {
      name: "logWithNotification info",
      run: () => NotificationService.logWithNotification("info", "fine"),
      cmd: "log_with_notification_command",
      args: { level: "info", message: "fine" },
      fallback: [],
    },
  ];

  it.each(cases)("$name goes through the core and shows nothing itself", async ({ run, cmd, args }) => {
    stubCore(false);
    await run();
    expect(calls).toEqual([{ cmd, args }]);
    expect(shown()).toEqual([]);
  });

  it.each(cases)("$name falls back to a local toast when the core rejects", async ({ run, fallback }) => {
    stubCore(true);
    await run();
    expect(shown()).toEqual(fallback);
  });

  it("falls back when there is no bridge at all", async () => {
    await NotificationService.error("Overwrite failed", "x");
    expect(shown()).toEqual(["error Overwrite failed: x @bottom-right"]);
  });
});
