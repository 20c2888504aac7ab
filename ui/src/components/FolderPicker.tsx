import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { FolderOpen } from "lucide-react";
import { invoke } from "../lib/bridge";
import { cn } from "../lib/cn";
import { fitToField } from "../lib/fitText";

export type FolderPickerProps = {
  defaultPath?: string;
  showFullPathOnHover?: boolean;
  onPathChange: (path: string) => Promise<void> | void;
  disabled?: boolean;
};

/** A read-only path field that opens the desktop's folder dialog when clicked. */
export function FolderPicker({ defaultPath, showFullPathOnHover, onPathChange, disabled }: FolderPickerProps) {
  const [shown, setShown] = useState(defaultPath ?? "");

  useEffect(() => setShown(defaultPath ?? ""), [defaultPath]);

  // A long path is cut in the middle, so that the game's own folder at its end stays in view; the
  // whole path is the field's hint.
  const field = useRef<HTMLInputElement>(null);
  const [fitted, setFitted] = useState(shown);
  useLayoutEffect(() => {
    const input = field.current;
    if (!input) return;
    const fit = () => setFitted(fitToField(input, shown));
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(input);
    return () => observer.disconnect();
  }, [shown]);

  const pick = async () => {
    if (disabled) return;
    try {
      const picked = await invoke<string | null>("open_directory_dialog", { defaultPath: shown || null });
      if (typeof picked !== "string" || picked === "") return;
      setShown(picked);
      await onPathChange(picked);
    } catch (err) {
      console.error("Error selecting folder:", err);
    }
  };

  return (
    <div
      role="button"
      tabIndex={disabled ? -1 : 0}
      aria-disabled={disabled || undefined}
      aria-label="Choose installation folder"
      data-testid="folder-picker"
      title={showFullPathOnHover && shown ? shown : undefined}
      onClick={pick}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          pick();
        }
      }}
      className={cn(
        "flex items-center gap-3 rounded-lg border bg-panel/70 px-3 py-2 transition-colors",
        disabled
          ? "cursor-not-allowed border-edge text-gray-500"
          : "cursor-pointer border-edge text-white hover:border-brand/60 focus-visible:ring-2 focus-visible:ring-brand/60 focus-visible:outline-none",
      )}
    >
      <FolderOpen className={cn("h-5 w-5 shrink-0", disabled ? "text-gray-500" : "text-brand")} />
      <input
        ref={field}
        readOnly
        tabIndex={-1}
        value={fitted}
        placeholder="No folder selected"
        className="pointer-events-none min-w-0 flex-1 truncate bg-transparent text-sm outline-none placeholder:text-gray-500"
      />
    </div>
  );
}
