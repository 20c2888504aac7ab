import { useEffect, useState } from "react";

/** The window counts as in front while the document has the focus and is visible. */
export function isWindowFocused(): boolean {
  if (typeof document === "undefined") return true;
  return document.hasFocus() && document.visibilityState === "visible";
}

export function useWindowFocused(): boolean {
  const [focused, setFocused] = useState(isWindowFocused);
  useEffect(() => {
    const update = () => setFocused(isWindowFocused());
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
    };
  }, []);
  return focused;
}
