import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmModal } from "../../src/components/ConfirmModal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
const clipboard: string[] = [];
let clipboardFails = false;

beforeEach(() => {
  clipboard.length = 0;
  clipboardFails = false;
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (text: string) => {
          const { cmd, args } = JSON.parse(text);
          if (cmd !== "shell:clipboard.write_text") return Promise.resolve({ ok: true, value: null });
          if (clipboardFails) return Promise.resolve({ ok: false, error: "clipboard unavailable" });
          clipboard.push(args.text);
          return Promise.resolve({ ok: true, value: null });
        },
      },
    },
  };
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  vi.useFakeTimers();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.webkit;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const props = (over: Partial<Parameters<typeof ConfirmModal>[0]> = {}) => ({
  isOpen: true,
  onClose: vi.fn(),
  onConfirm: vi.fn(),
  title: "Diagnostics Package Created",
  message: "Created.\n\nOpen it?",
  confirmText: "Open Folder",
  cancelText: "Close",
  pathToCopy: "/home/u/logs/pack.zip",
  ...over,
});

const render = async (p: ReturnType<typeof props>) => {
  await act(async () => root.render(createElement(ConfirmModal, p)));
};
const button = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name)!;
const copyIcon = () => button("Copy").querySelector("svg")!.getAttribute("class") ?? "";

describe("ConfirmModal", () => {
  it("copies the path and shows a tick for 2 s", async () => {
    await render(props());
    expect(document.body.textContent).toContain("/home/u/logs/pack.zip");
    expect(copyIcon()).toContain("lucide-copy");
    await act(async () => button("Copy").click());
    expect(clipboard).toEqual(["/home/u/logs/pack.zip"]);
    expect(copyIcon()).toContain("lucide-check");
    await act(async () => vi.advanceTimersByTime(1_900));
    expect(copyIcon()).toContain("lucide-check");
    await act(async () => vi.advanceTimersByTime(200));
    expect(copyIcon()).toContain("lucide-copy");
  });

  it("leaves the button as it was when the copy fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    clipboardFails = true;
    await render(props());
    await act(async () => button("Copy").click());
    expect(copyIcon()).toContain("lucide-copy");
  });

  it("confirms then closes; cancel and the corner button only close", async () => {
    const p = props();
    await render(p);
    await act(async () => button("Open Folder").click());
    expect(p.onConfirm).toHaveBeenCalledTimes(1);
    expect(p.onClose).toHaveBeenCalledTimes(1);
    await act(async () => button("Close").click());
    expect(p.onClose).toHaveBeenCalledTimes(2);
    const corner = [...document.querySelectorAll("button")].filter((b) => b.getAttribute("aria-label") === "Close");
    await act(async () => corner[0].click());
    expect(p.onClose).toHaveBeenCalledTimes(3);
    expect(p.onConfirm).toHaveBeenCalledTimes(1);
  });

  it("has no copy row without a path, and default button texts", async () => {
    await render(props({ pathToCopy: undefined, confirmText: undefined, cancelText: undefined }));
    expect(button("Copy")).toBeUndefined();
    expect(button("Confirm")).toBeDefined();
    expect(button("Cancel")).toBeDefined();
  });
});
