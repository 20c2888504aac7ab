import type { ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import type { OfferedUpdate } from "../lib/selfUpdate";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";

const notes: Components = {
  h1: ({ children }) => <h1 className="mt-2 mb-1 text-lg font-bold text-white">{children}</h1>,
  h2: ({ children }) => <h2 className="mt-2 mb-1 text-base font-semibold text-white">{children}</h2>,
  h3: ({ children }) => <h3 className="mt-2 mb-1 text-sm font-medium text-white">{children}</h3>,
  p: ({ children }) => <p className="my-1 text-sm text-gray-300">{children}</p>,
  ul: ({ children }) => <ul className="my-1 list-inside list-disc text-sm text-gray-300">{children}</ul>,
  ol: ({ children }) => <ol className="my-1 list-inside list-decimal text-sm text-gray-300">{children}</ol>,
  li: ({ children }) => <li className="text-gray-300">{children}</li>,
  blockquote: ({ children }) => (
    <blockquote className="my-1 border-l-4 border-brand pl-3 text-gray-300 italic">{children}</blockquote>
  ),
  code: ({ children }) => <code className="rounded bg-panel px-1 py-0.5 font-mono text-xs text-gray-200">{children}</code>,
  pre: ({ children }) => <pre className="my-1 overflow-x-auto rounded bg-panel p-2 text-xs">{children}</pre>,
  // A link whose address was dropped as unsafe keeps only its text.
  a: ({ href, children }) => <NotesLink href={href}>{children}</NotesLink>,
  // Opening the dialog must contact nobody: an image of the notes is never loaded. A web image
  // becomes a link to it, anything else its description alone.
  img: ({ src, alt }) =>
    typeof src === "string" && /^https?:\/\//i.test(src) ? (
      <NotesLink href={src}>{alt || src}</NotesLink>
    ) : (
      <span>{alt}</span>
    ),
};

function NotesLink({ href, children }: { href?: string; children: ReactNode }) {
  return href ? (
    <a href={href} target="_blank" rel="noopener noreferrer" className="text-brand underline hover:text-[#357abd]">
      {children}
    </a>
  ) : (
    <span>{children}</span>
  );
}

/** The update dialog with its notes; loaded only when an update is offered. */
export function UpdateDialog({
  open,
  setOpen,
  offer,
  installing,
  install,
}: {
  open: boolean;
  setOpen: (open: boolean) => void;
  offer: OfferedUpdate;
  installing: boolean;
  install: () => void;
}) {
  return (
    <Dialog open={open} onOpenChange={(next) => !next && setOpen(false)}>
      <DialogContent
        width="max-w-[425px]"
        overlayClassName="bg-black/80"
        testId="update-dialog"
        describedBy="qm-update-version"
      >
        <DialogTitle className="pr-6 text-lg font-semibold text-white">Update Available</DialogTitle>
        <DialogDescription id="qm-update-version" className="text-sm text-gray-400">
          Version {offer.version} - {new Date(offer.date).toLocaleDateString()}
        </DialogDescription>
        <div className="rounded-md bg-edge/50 p-3">
          <h4 className="mb-2 text-sm font-semibold text-white">Changelog:</h4>
          <div data-testid="update-notes" className="h-[200px] overflow-y-auto pr-1 wrap-anywhere select-text">
            <Markdown components={notes}>{offer.body}</Markdown>
          </div>
        </div>
        <div className="flex justify-end gap-2">
          <Button
            variant="outline"
            className="border-edge text-gray-300 hover:bg-white/5 hover:text-white"
            onClick={() => setOpen(false)}
          >
            Later
          </Button>
          <Button className="bg-brand hover:bg-[#357abd]" disabled={installing} onClick={install}>
            {installing ? "Updating..." : "Update Now"}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
