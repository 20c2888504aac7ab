import { useEffect, useRef, useState } from "react";
import { Check, Copy } from "lucide-react";
import { writeClipboardText } from "../lib/shell";
import { Timing } from "../lib/timing";
import { Button, type ButtonVariant } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";

export type ConfirmModalProps = {
  isOpen: boolean;
  onClose: () => void;
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  onConfirm: () => void;
  variant?: ButtonVariant;
  pathToCopy?: string;
};

/** A generic confirmation dialog with an optional row that copies a text to the clipboard. */
export function ConfirmModal({
  isOpen,
  onClose,
  title,
  message,
  confirmText = "Confirm",
  cancelText = "Cancel",
  onConfirm,
  variant = "default",
  pathToCopy,
}: ConfirmModalProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (!pathToCopy) return;
    try {
      await writeClipboardText(pathToCopy);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), Timing.copiedFlagMs);
    } catch (err) {
      console.error("Failed to copy to clipboard:", err);
    }
  };

  return (
    <Dialog open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <DialogContent height="max-h-[90vh]" layout="flex flex-col gap-4 p-6" describedBy="qm-confirm-message">
        <DialogTitle className="pr-6 text-lg font-semibold text-white">{title}</DialogTitle>
        <div className="max-h-[50vh] overflow-y-auto">
          <DialogDescription id="qm-confirm-message" className="text-sm break-words whitespace-pre-line text-gray-400">
            {message}
          </DialogDescription>
          {pathToCopy && (
            <div className="mt-3 flex items-start gap-2">
              <div className="min-w-0 flex-1 rounded-md border border-edge bg-background px-3 py-2 font-mono text-xs break-all text-gray-200 select-text">
                {pathToCopy}
              </div>
              <Button variant="outline" size="icon" className="h-8 w-8" aria-label="Copy" onClick={copy}>
                {copied ? <Check className="h-4 w-4 text-green-500" /> : <Copy className="h-4 w-4" />}
              </Button>
            </div>
          )}
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {cancelText}
          </Button>
          <Button
            variant={variant}
            onClick={() => {
              onConfirm();
              onClose();
            }}
          >
            {confirmText}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
