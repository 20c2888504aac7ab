import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeUnavailable, emit, errorText, invoke, listen } from "../../src/lib/bridge";

function stubIpc(reply: (message: { cmd: string; args: unknown }) => unknown) {
  const postMessage = vi.fn((text: string) => reply(JSON.parse(text)));
  window.webkit = { messageHandlers: { ipc: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("sends the command with its arguments, or an empty object", async () => {
    const post = stubIpc(() => Promise.resolve({ ok: true, value: 1 }));
    await invoke("get_install_dir_command", { gameId: "wow" });
    await invoke("frontend_ready_command");
    expect(post.mock.calls.map(([text]) => JSON.parse(text))).toEqual([
      { cmd: "get_install_dir_command", args: { gameId: "wow" } },
      { cmd: "frontend_ready_command", args: {} },
    ]);
  });

  it.each([
    ["an object", { ok: true, value: { a: [1, 2] } }, { a: [1, 2] }],
    ["JSON text", JSON.stringify({ ok: true, value: "0.17.0" }), "0.17.0"],
    ["a missing value", { ok: true }, null],
  ])("resolves with the value of %s", async (_what, envelope, expected) => {
    stubIpc(() => Promise.resolve(envelope));
    await expect(invoke("cmd")).resolves.toEqual(expected);
  });

  it.each([
    ["a text", { ok: false, error: "No active download for zerith" }, "No active download for zerith"],
    ["a one-key object", { ok: false, error: { IoError: "disk full" } }, { IoError: "disk full" }],
    ["JSON text", JSON.stringify({ ok: false, error: { ApiError: "Status 500" } }), { ApiError: "Status 500" }],
  ])("rejects with the error as it is: %s", async (_what, envelope, expected) => {
    stubIpc(() => Promise.resolve(envelope));
    const rejection = await invoke("download_logic").catch((err: unknown) => err);
    expect(rejection).toEqual(expected);
    expect(rejection).not.toBeInstanceOf(Error);
  });

  it.each([
    ["no bridge", undefined, BridgeUnavailable],
    ["a reply that is no envelope", () => Promise.resolve({ value: 1 }), "Malformed reply from the launcher for c"],
    ["reply text that is no JSON", () => Promise.resolve("{oops"), "Malformed reply from the launcher for c"],
    ["a throwing handler", () => { throw new Error("gone"); }, "Launcher bridge failed for c: gone"],
    ["a rejected message", () => Promise.reject(new Error("denied")), "Launcher bridge failed for c: denied"],
  ])("rejects with a clear text on %s", async (_what, reply, text) => {
    if (reply) stubIpc(reply);
    await expect(invoke("c")).rejects.toBe(text);
  });
});

describe("events", () => {
  it("delivers dispatched events to the handlers of that name until they unlisten", async () => {
    const seen: unknown[] = [];
    const stopA = await listen("updateEvent", (event) => seen.push(["a", event.event, event.payload]));
    const stopB = await listen("updateEvent", (event) => seen.push(["b", event.payload, typeof event.id]));
    await listen("other", () => seen.push("other"));
    window.__qm_dispatch!("updateEvent", { gameId: "zerith", progress: 5 });
    stopA();
    window.__qm_dispatch!("updateEvent", 2);
    stopB();
    window.__qm_dispatch!("updateEvent", 3);
    expect(seen).toEqual([
      ["a", "updateEvent", { gameId: "zerith", progress: 5 }],
      ["b", { gameId: "zerith", progress: 5 }, "number"],
      ["b", 2, "number"],
    ]);
  });

  it("keeps delivering when one handler throws", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const seen: unknown[] = [];
    const stopA = await listen("e", () => {
      throw new Error("bad handler");
    });
    const stopB = await listen("e", ({ payload }) => seen.push(payload));
    window.__qm_dispatch!("e", 1);
    expect(seen).toEqual([1]);
    expect(errors).toHaveBeenCalled();
    stopA();
    stopB();
    errors.mockRestore();
  });

  it("subscribes at the shell (with a window target when given) and unsubscribes by the shell's id", async () => {
    let next = 40;
    const post = stubIpc(({ cmd }) => Promise.resolve({ ok: true, value: cmd === "shell:event.listen" ? ++next : null }));
    const stopAny = await listen("show_notification", () => undefined);
    const stopMain = await listen("shell:window-resized", () => undefined, "main");
    stopMain();
    stopMain(); // a second call changes nothing
    stopAny();
    expect(post.mock.calls.map(([text]) => JSON.parse(text))).toEqual([
      { cmd: "shell:event.listen", args: { event: "show_notification", target: null } },
      { cmd: "shell:event.listen", args: { event: "shell:window-resized", target: "main" } },
      { cmd: "shell:event.unlisten", args: { event: "shell:window-resized", eventId: 42 } },
      { cmd: "shell:event.unlisten", args: { event: "show_notification", eventId: 41 } },
    ]);
  });

  it("keeps the handler when the shell refuses the subscription", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    stubIpc(() => Promise.resolve({ ok: false, error: "window not found: main" }));
    const seen: unknown[] = [];
    const stop = await listen("e", ({ payload }) => seen.push(payload));
    window.__qm_dispatch!("e", 1);
    stop();
    expect(seen).toEqual([1]);
    expect(errors).toHaveBeenCalledWith("Failed to subscribe to e:", "window not found: main");
    errors.mockRestore();
  });

  it("emits through the shell's event operation", async () => {
    const post = stubIpc(() => Promise.resolve({ ok: true, value: null }));
    await emit("minimize_to_tray_changed", false);
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({
      cmd: "shell:event.emit",
      args: { event: "minimize_to_tray_changed", payload: false },
    });
  });
});

describe("error text", () => {
  it.each([
    ["plain", "plain"],
    [{ InstallationError: "Installation application mismatch" }, "Installation application mismatch"],
    [new Error("boom"), "boom"],
    [{ a: 1, b: 2 }, '{"a":1,"b":2}'],
  ])("of %j is %j", (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});
