const handlers = new Map();
window.__qm_dispatch = (name, payload) => (handlers.get(name) || []).forEach((cb) => cb({ event: name, id: 0, payload }));
export async function invoke(cmd, args = {}) {
  const raw = await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd, args }));
  const reply = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (reply.ok) return reply.value;
  throw reply.error;
}
window.__qm = { invoke, listen: (n, cb) => handlers.set(n, [...(handlers.get(n) || []), cb]) };
const root = document.getElementById("root");
root.innerHTML = '<h1>QuillMar Launcher</h1><p id="version"></p>';
invoke("shell:app.version").then((v) => (document.getElementById("version").textContent = "Version " + v));
