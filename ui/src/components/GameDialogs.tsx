import type { ReactNode } from "react";
import { summaryVerdict, type DownloadSummary } from "../lib/download";
import { isOverwriteConfirmed, type Mismatch } from "../lib/useGameSession";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";

export const MaxSummaryReasons = 5;

const dangerLook = "border-[#ff4d4d]/40 bg-[#2a0f14]";
const calmLook = "border-brand/40 bg-[#0f172a]";
const successLook = "border-[#44d17a]/35 bg-[#0f1f18]";
const warningLook = "border-[#f5a524]/40 bg-[#2a1f0c]";

// The summary's box and verdict colours (the verdict itself: summaryVerdict).
const SummaryLooks = {
  none: { box: calmLook, verdict: "text-gray-200" },
  danger: { box: dangerLook, verdict: "text-[#ff8a8a]" },
  warning: { box: warningLook, verdict: "text-[#fcc96b]" },
  success: { box: successLook, verdict: "text-[#6ee7a0]" },
} as const;

function InfoBox({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="rounded-md border border-white/10 bg-black/25 px-3 py-2">
      <div className="mb-1 text-[11px] font-semibold tracking-wider text-gray-400 uppercase">{label}</div>
      {children}
    </div>
  );
}

export function OverwriteDialog({
  open,
  onClose,
  mismatch,
  confirmText,
  setConfirmText,
  onOverwrite,
}: {
  open: boolean;
  onClose: () => void;
  mismatch: Mismatch | null;
  confirmText: string;
  setConfirmText: (text: string) => void;
  onOverwrite: () => void;
}) {
  const found = mismatch?.found ?? "";
  const requested = mismatch?.requested ?? "";
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent width="max-w-[520px]" look={dangerLook} testId="overwrite-dialog" describedBy="qm-overwrite-text">
        <DialogTitle className="pr-6 text-lg font-semibold text-[#ff6b6b]">Danger Zone</DialogTitle>
        <div id="qm-overwrite-text" className="grid gap-3 text-sm wrap-anywhere text-gray-200">
          <p className="font-semibold text-white">Overwrite installation?</p>
          <p>
            {found && requested ? (
              <>
                This folder contains an existing installation for <b>{found}</b> but you selected <b>{requested}</b>.
              </>
            ) : (
              "This folder contains an existing installation for a different game."
            )}
          </p>
          {mismatch?.path && (
            <InfoBox label="Folder">
              <div className="font-mono text-xs break-all text-gray-100 select-text">{mismatch.path}</div>
            </InfoBox>
          )}
          <p>
            Type <b>overwrite</b> to continue and replace the installation entry.
          </p>
          <input
            value={confirmText}
            onChange={(event) => setConfirmText(event.target.value)}
            placeholder="Type overwrite to confirm"
            aria-label="Confirmation"
            className="rounded-md border border-[#ff4d4d]/40 bg-black/30 px-3 py-2 text-sm text-white outline-none select-text placeholder:text-gray-500 focus:border-[#ff4d4d]/80"
          />
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" className="border-white/20" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={!isOverwriteConfirmed(confirmText)} onClick={onOverwrite}>
            Overwrite
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

export function SelectFolderDialog({
  open,
  onClose,
  installDir,
  onChoose,
}: {
  open: boolean;
  onClose: () => void;
  installDir: string;
  onChoose: () => void;
}) {
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent width="max-w-[520px]" look={calmLook} testId="select-folder-dialog" describedBy="qm-select-folder-text">
        <DialogTitle className="pr-6 text-lg font-semibold text-white">Select installation folder</DialogTitle>
        <DialogDescription id="qm-select-folder-text" className="text-sm text-gray-300">
          Please choose where to install this game before downloading or launching.
        </DialogDescription>
        <InfoBox label="Current folder">
          <div className="font-mono text-xs break-all text-gray-100">{installDir || "Not set"}</div>
        </InfoBox>
        <div className="flex justify-end">
          <Button onClick={onChoose}>Choose folder</Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

const percentText = (value: unknown) => (typeof value === "number" ? `${value.toFixed(2)}%` : "--");

export function SummaryDialog({
  open,
  summary,
  onClose,
  onDownloadAgain,
}: {
  open: boolean;
  summary: DownloadSummary | null;
  onClose: () => void;
  onDownloadAgain: () => void;
}) {
  const verdict = summary ? summaryVerdict(summary) : null;
  const failed = (summary?.failed_files ?? 0) > 0;
  const reasons = Array.isArray(summary?.error_reasons) ? summary.error_reasons.slice(0, MaxSummaryReasons) : [];
  const look = SummaryLooks[verdict?.look ?? "none"];
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent
        width="max-w-[560px]"
        look={look.box}
        testId="summary-dialog"
        describedBy="qm-summary-text"
      >
        <DialogTitle className="pr-6 text-lg font-semibold text-white">Download Summary</DialogTitle>
        <div id="qm-summary-text" className="grid gap-3 text-sm wrap-anywhere text-gray-200">
          {summary ? (
            <>
              <InfoBox label="Summary">
                <ul data-testid="summary-rows" className="grid gap-0.5">
                  <li>Completed Files: {summary.completed_files}</li>
                  <li>Failed Files: {summary.failed_files}</li>
                  <li>Remaining Files: {summary.remaining_files}</li>
                  <li>Success Rate: {percentText(summary.success_rate)}</li>
                  <li>Failure Rate: {percentText(summary.failure_rate)}</li>
                </ul>
              </InfoBox>
              <p className={look.verdict}>{verdict?.text}</p>
              {failed && reasons.length > 0 && (
                <InfoBox label="Top Issues">
                  <ul data-testid="summary-reasons" className="grid gap-0.5">
                    {reasons.map((item, index) => (
                      <li key={index}>
                        {item.reason} ({item.count}x)
                      </li>
                    ))}
                  </ul>
                </InfoBox>
              )}
            </>
          ) : (
            <p>No summary available.</p>
          )}
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" className="border-white/20" onClick={onClose}>
            Close
          </Button>
          {verdict?.offerDownloadAgain && (
            <Button variant="destructive" onClick={onDownloadAgain}>
              Download Again
            </Button>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
