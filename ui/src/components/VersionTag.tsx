import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { firstCommands } from "../lib/firstCommands";

/**
 * The launcher's version, read from the core once, in the bottom-left corner of the window. Only
 * the game page shows it; it is placed on the document itself, so that the page's animated (and
 * so transformed) containers do not move it.
 */
export function VersionTag() {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    firstCommands()
      .version.then((value) => live && setVersion(typeof value === "string" ? value : ""))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return createPortal(
    <div data-testid="app-version" className="pointer-events-none fixed bottom-3 left-4 z-30 text-xs text-gray-500">
      {version}
    </div>,
    document.body,
  );
}
