import { Dialog as DialogKit } from "radix-ui";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

export const Dialog = DialogKit.Root;
export const DialogTitle = DialogKit.Title;
export const DialogDescription = DialogKit.Description;

/** A centred modal box with a close button in its top right corner. */
export function DialogContent({
  children,
  className,
  describedBy,
  width = "max-w-lg",
  look = "border-edge/50 bg-panel",
  overlayClassName = "bg-black/60 backdrop-blur-[2px]",
  testId,
}: {
  children: ReactNode;
  className?: string;
  describedBy?: string;
  /** The box's largest width. */
  width?: string;
  /** The box's background and border colours. */
  look?: string;
  /** The screen between the box and the page. */
  overlayClassName?: string;
  testId?: string;
}) {
  return (
    <DialogKit.Portal>
      <DialogKit.Overlay className={cn("fixed inset-0 z-50", overlayClassName)} />
      <DialogKit.Content
        aria-describedby={describedBy}
        data-testid={testId}
        className={cn(
          "fixed top-1/2 left-1/2 z-50 grid w-full -translate-x-1/2 -translate-y-1/2 gap-4",
          "rounded-lg border p-6 text-white shadow-2xl shadow-black/50 outline-none",
          width,
          look,
          className,
        )}
      >
        {children}
        <DialogKit.Close
          aria-label="Close"
          className="absolute top-4 right-4 cursor-pointer rounded-sm p-0.5 text-gray-400 transition-colors hover:text-white focus-visible:ring-2 focus-visible:ring-brand/60 focus-visible:outline-none"
        >
          <X className="h-4 w-4" />
        </DialogKit.Close>
      </DialogKit.Content>
    </DialogKit.Portal>
  );
}
