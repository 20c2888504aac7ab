/**
 * Applies what frequent events change at most once per animation frame. Each kind keeps only its
 * latest change, so nothing piles up while no frame comes (a hidden window draws none).
 */
export class FrameBatch {
  private readonly pending = new Map<string, () => void>();
  private frame: number | undefined;

  /** Replaces the pending change of `kind`; the next frame applies it. */
  set(kind: string, apply: () => void): void {
    this.pending.set(kind, apply);
    if (this.frame === undefined) this.frame = requestAnimationFrame(this.flush);
  }

  private readonly flush = (): void => {
    this.frame = undefined;
    const changes = [...this.pending.values()];
    this.pending.clear();
    for (const apply of changes) apply();
  };

  /** Drops what is pending; nothing is applied afterwards. */
  dispose(): void {
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.frame = undefined;
    this.pending.clear();
  }
}
