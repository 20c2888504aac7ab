import { Dialog as DialogKit } from "radix-ui";
import { m, type MotionProps } from "motion/react";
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
  height = "max-h-[calc(100%-2rem)]",
  look = "border-edge/50 bg-panel",
  layout = "grid gap-4 overflow-y-auto p-6",
  entrance,
  overlayClassName = "bg-black/60",
  testId,
}: {
  children: ReactNode;
  className?: string;
  describedBy?: string;
  /** The box's largest width. */
  width?: string;
  /** The box's largest height. */
  height?: string;
  /** The box's background and border colours. */
  look?: string;
  /** How the box lays out its content: a padded grid that scrolls, unless the dialog arranges it itself. */
  layout?: string;
  /** How the box itself enters. */
  entrance?: MotionProps;
  /** The screen between the box and the page. */
  overlayClassName?: string;
  testId?: string;
}) {
  const content = (
    <>
      {children}
      <DialogKit.Close
        aria-label="Close"
        className="absolute top-4 right-4 cursor-pointer rounded-sm p-0.5 text-gray-400 transition-colors hover:text-white focus-visible:ring-2 focus-visible:ring-brand/60 focus-visible:outline-none"
      >
        <X className="h-4 w-4" />
      </DialogKit.Close>
    </>
  );
  return (
    <DialogKit.Portal>
      <DialogKit.Overlay className={cn("fixed inset-0 z-50", overlayClassName)} />
      <DialogKit.Content
        asChild={entrance !== undefined}
        aria-describedby={describedBy}
        data-testid={testId}
        className={cn(
          // A margin on every side at any size of the window, so that no part of the box (its OK button above all)
          // lies outside the window; what does not fit scrolls inside the box.
          "fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2",
          "rounded-lg border text-white shadow-2xl shadow-black/50 outline-none",
          layout,
          width,
          height,
          look,
          className,
        )}
      >
        {entrance ? <m.div {...entrance}>{content}</m.div> : content}
      </DialogKit.Content>
    </DialogKit.Portal>
  );
}
