// The commands whose answers the first screen shows. They leave when the page's script starts, not
// after the first render; the components that show the answers read these promises.
import { invoke } from "./bridge";
import { appVersion } from "./shell";

export type FirstCommands = {
  minimizeToTray: Promise<boolean>;
  version: Promise<string>;
  exePath: Promise<string>;
};

let sent: FirstCommands | undefined;

/** Sends the first commands once; every later call answers the same promises. */
export function firstCommands(): FirstCommands {
  if (!sent) {
    sent = {
      minimizeToTray: invoke<boolean>("get_minimize_to_tray_command"),
      version: appVersion(),
      exePath: invoke<string>("get_current_exe_path"),
    };
    // Whoever shows an answer also handles its failure; until then a failure is not unhandled.
    for (const answer of Object.values(sent)) answer.catch(() => undefined);
  }
  return sent;
}
