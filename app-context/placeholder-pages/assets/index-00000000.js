import { handlers, invoke } from "./bridge-00000000.js";

window.__qm_dispatch = (name, payload) => (handlers.get(name) || []).forEach((cb) => cb({ event: name, id: 0, payload }));
window.__qm = { invoke, listen: (n, cb) => handlers.set(n, [...(handlers.get(n) || []), cb]) };
const root = document.getElementById("root");
root.innerHTML = '<h1>QuillMar Launcher</h1><p id="version"></p>';
invoke("shell:app.version").then((v) => (document.getElementById("version").textContent = "Version " + v));
