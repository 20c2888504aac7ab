import { m } from "motion/react";

export function GlobalSettingsPage() {
  return (
    <div className="h-full overflow-y-auto bg-background/50 px-8 py-8" data-testid="settings-page">
      <m.header initial={{ opacity: 0, y: 20 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.4 }}>
        <h1 className="text-3xl font-bold tracking-[0.15em] text-white uppercase">Global Settings</h1>
        <p className="mt-2 text-xs tracking-[0.3em] text-gray-400 uppercase">Configure launcher-wide preferences</p>
      </m.header>
      <div className="mt-8 rounded-xl border border-brand/20 bg-background/70 p-6 shadow-xl shadow-black/40" />
    </div>
  );
}
