// The launcher among the desktop's other programs: the environment of a program it opens for a link.
import fs from "node:fs";
import path from "node:path";
import { assertEngineVariablesAsGiven, assertEqual, environmentOf, until } from "./harness.mjs";

// A stand-in for the desktop's web browser, the default program for http and https addresses in
// the trial's HOME: it records its environment and the address it was given.
function installStandInBrowser(t) {
  const opened = t.path("opened");
  fs.mkdirSync(opened);
  const program = t.path("stand-in-browser");
  fs.writeFileSync(
    program,
    `#!/bin/sh\ncat /proc/$$/environ > ${JSON.stringify(opened)}/.$$\nprintf '%s' "$1" > ${JSON.stringify(opened)}/.$$.address\nmv ${JSON.stringify(opened)}/.$$.address ${JSON.stringify(opened)}/$$.address\nmv ${JSON.stringify(opened)}/.$$ ${JSON.stringify(opened)}/$$.environ\n`,
    { mode: 0o755 },
  );
  const applications = path.join(t.env.XDG_DATA_HOME, "applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(
    path.join(applications, "qm-stand-in-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  fs.writeFileSync(
    path.join(t.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=qm-stand-in-browser.desktop\nx-scheme-handler/https=qm-stand-in-browser.desktop\n",
  );
  // What the stand-in recorded: [{address, environment}].
  return () =>
    fs
      .readdirSync(opened)
      .filter((f) => f.endsWith(".environ"))
      .map((f) => ({
        address: fs.readFileSync(path.join(opened, f.replace(/\.environ$/, ".address")), "utf8"),
        environment: environmentOf(fs.readFileSync(path.join(opened, f))),
      }));
}

export function registerDesktopScenarios(scenario, shared) {
  // A link of the launcher opens in the desktop's browser, which gets the environment the launcher
  // was started with: a value the player set stands, what the launcher set for its own engine stays
  // with the launcher.
  scenario("6-links-open-with-the-players-environment", async (t) => {
    const opened = installStandInBrowser(t);
    const players = { JSC_useFTLJIT: "true" };
    const d = await t.launch({ env: players });
    const given = { ...t.env, ...players };
    await d.click("//a[normalize-space()='Settings']", "xpath");
    await t.waitText("Global Settings");
    await d.clickText("Support the Project");
    await until(() => opened().length === 1, { what: "the browser to open the link" });
    const [{ address, environment }] = opened();
    assertEqual(address, "https://quillmar.net/donate", "the address the browser was given");
    assertEngineVariablesAsGiven(environment, given, "the browser");
    assertEqual(environment.get("HOME"), t.env.HOME, "HOME in the browser's environment");
  });
}
