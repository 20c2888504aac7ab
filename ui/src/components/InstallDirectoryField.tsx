import { useEffect, useState } from "react";
import { toast } from "sonner";
import { errorText, invoke } from "../lib/bridge";
import { Timing } from "../lib/timing";
import { FolderPicker } from "./FolderPicker";

export type InstallDirectoryFieldProps = {
  defaultPath: string;
  finputState: boolean;
  isLanguageChanging: boolean;
  isGameRunning: boolean;
  gameId: string;
  onPathChange: (path: string) => Promise<void> | void;
};

export const MissingPermissionsHint = "Missing read/write permissions for this directory";

/** The install folder with a check that the launcher can read and write the saved folder. */
export function InstallDirectoryField({
  defaultPath,
  finputState,
  isLanguageChanging,
  isGameRunning,
  gameId,
  onPathChange,
}: InstallDirectoryFieldProps) {
  const [checking, setChecking] = useState(false);
  const [hint, setHint] = useState<string | null>(null);

  const checkPermissions = async () => {
    setChecking(true);
    setHint(null);
    try {
      const ok = await invoke<boolean>("check_install_dir_permissions", { gameId });
      if (ok === false) {
        setHint(MissingPermissionsHint);
        toast.error("Missing permissions", {
          description:
            "The launcher needs read/write permissions for the selected directory. Please choose another directory or start the launcher as an administrator.",
          duration: Timing.missingPermissionsToastMs,
        });
      }
    } catch (err) {
      console.error("Error checking directory permissions:", err);
      const text = errorText(err);
      setHint(`Error: ${text}`);
      toast.error("Permission check failed", { description: text, duration: Timing.permissionCheckFailedToastMs });
    } finally {
      setChecking(false);
    }
  };

  useEffect(() => {
    if (defaultPath) checkPermissions();
    // The check follows the folder alone, including the first folder the page loads.
  }, [defaultPath]);

  const blocked = isLanguageChanging || isGameRunning;

  return (
    <div className="flex flex-col gap-1.5" data-testid="install-directory">
      <span className="text-xs font-semibold tracking-wider text-gray-400 uppercase">Installation Directory</span>
      <div className="relative">
        <FolderPicker
          defaultPath={defaultPath}
          showFullPathOnHover
          disabled={finputState || blocked || checking}
          onPathChange={async (path) => {
            await onPathChange(path);
            await checkPermissions();
          }}
        />
        {blocked && (
          <div className="absolute inset-0 flex items-center justify-center rounded-lg bg-background/70 text-sm text-gray-200 backdrop-blur-[2px]">
            {isGameRunning ? "Game is running..." : "Language switch in progress..."}
          </div>
        )}
      </div>
      {hint && (
        // An error's text may hold the whole folder's path.
        <p data-testid="permission-hint" className="text-xs wrap-anywhere text-red-400">
          {hint}
        </p>
      )}
    </div>
  );
}
