// The page's one client of the launcher's command and event channel.
//
// Page -> core: window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd, args}))
// returns a Promise of an envelope {ok: true, value} or {ok: false, error}, either as an
// object or as JSON text. Core -> page: the shell calls window.__qm_dispatch(name, payload) for the
// events the page subscribed to ("shell:event.listen").

export type EventRecord<T = unknown> = { event: string; id: number; payload: T };
export type EventHandler<T = unknown> = (event: EventRecord<T>) => void;
export type UnlistenFn = () => void;

type IpcHandler = { postMessage(message: string): unknown };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __qm_dispatch?: (name: string, payload: unknown) => void;
  }
}

export const BridgeUnavailable =
  "Launcher bridge unavailable: window.webkit.messageHandlers.ipc is missing (the page is not running inside the launcher)";

function ipcHandler(): IpcHandler | undefined {
  if (typeof window === "undefined") return undefined;
  const handler = window.webkit?.messageHandlers?.ipc;
  return handler && typeof handler.postMessage === "function" ? handler : undefined;
}

function describe(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

function parseEnvelope(reply: unknown): Envelope | undefined {
  let data = reply;
  if (typeof data === "string") {
    try {
      data = JSON.parse(data);
    } catch {
      return undefined;
    }
  }
  if (data === null || typeof data !== "object") return undefined;
  const record = data as Record<string, unknown>;
  if (record.ok === true) return { ok: true, value: record.value === undefined ? null : record.value };
  if (record.ok === false) return { ok: false, error: record.error };
  return undefined;
}

/**
 * Calls a command of the core (or a shell operation, named "shell:…"). Resolves with the
 * command's value; rejects with the command's error exactly as the core sent it (a text, or
 * an object such as download_logic's one-key error).
 */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const handler = ipcHandler();
  if (!handler) return Promise.reject(BridgeUnavailable);
  let reply: unknown;
  try {
    reply = handler.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
  } catch (err) {
    return Promise.reject(`Launcher bridge failed for ${cmd}: ${describe(err)}`);
  }
  return Promise.resolve(reply).then(
    (raw) => {
      const envelope = parseEnvelope(raw);
      if (!envelope) throw `Malformed reply from the launcher for ${cmd}`;
      if (!envelope.ok) throw envelope.error;
      return envelope.value as T;
    },
    (err: unknown) => {
      throw `Launcher bridge failed for ${cmd}: ${describe(err)}`;
    },
  );
}

const handlers = new Map<string, Map<number, EventHandler>>();
let nextHandlerId = 1;

function dispatch(name: string, payload: unknown): void {
  const forName = handlers.get(name);
  if (!forName) return;
  // Copy first: a handler may unlisten (or listen) while the event is being delivered.
  for (const [id, handler] of [...forName]) {
    if (!forName.has(id)) continue;
    try {
      handler({ event: name, id, payload });
    } catch (err) {
      console.error(`Event handler for ${name} failed:`, err);
    }
  }
}

if (typeof window !== "undefined") {
  window.__qm_dispatch = dispatch;
}

/**
 * Registers a handler for an event and subscribes to it at the shell, which sends the page only
 * the events it subscribes to: those sent to any window, or with `target` those sent to that
 * window. Resolves, once the shell has answered, with the function that removes the handler and
 * the subscription. A failed subscription is logged; the handler stays registered.
 */
export function listen<T = unknown>(name: string, handler: EventHandler<T>, target?: string): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  let forName = handlers.get(name);
  if (!forName) {
    forName = new Map();
    handlers.set(name, forName);
  }
  forName.set(id, handler as EventHandler);
  let subscription: number | undefined;
  let removed = false;
  const unlisten = () => {
    if (removed) return;
    removed = true;
    const current = handlers.get(name);
    if (current) {
      current.delete(id);
      if (current.size === 0) handlers.delete(name);
    }
    if (subscription !== undefined)
      invoke("shell:event.unlisten", { event: name, eventId: subscription }).catch((err) =>
        console.error(`Failed to unsubscribe from ${name}:`, err),
      );
  };
  return invoke<unknown>("shell:event.listen", { event: name, target: target ?? null }).then(
    (value) => {
      if (typeof value === "number") subscription = value;
      return unlisten;
    },
    (err: unknown) => {
      console.error(`Failed to subscribe to ${name}:`, err);
      return unlisten;
    },
  );
}

/** Emits a page event to every window; the shell delivers it to the pages that subscribe to it. */
export function emit(name: string, payload?: unknown): Promise<void> {
  return invoke<unknown>("shell:event.emit", { event: name, payload: payload ?? null }).then(() => undefined);
}

/** Text of a rejection, for display: download_logic rejects with a one-key object. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === "object") {
    const values = Object.values(reason as Record<string, unknown>);
    if (values.length === 1 && typeof values[0] === "string") return values[0];
  }
  return describe(reason);
}
