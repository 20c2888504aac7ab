// The bridge to the launcher's core, a module of its own as in the full page set.
export const handlers = new Map();
export async function invoke(cmd, args = {}) {
  const raw = await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd, args }));
  const reply = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (reply.ok) return reply.value;
  throw reply.error;
}
