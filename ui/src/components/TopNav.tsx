import { Link, useLocation } from "wouter";
import { m } from "motion/react";
import { ArrowLeft, Download, ExternalLink, Home, Settings } from "lucide-react";
import { lazy, Suspense, type ComponentType } from "react";
import { downloadPath, frameGameId, routeGameId, showsGamesButton } from "../lib/routes";
import { joinUrl } from "../lib/shell";
import { usePageSettings } from "../lib/usePageSettings";
import { buttonClass } from "./ui/button";

// The game switcher shows on game pages only, which are not the first screen.
const GameSwitcher = lazy(() => import("./GameSwitcher").then((module) => ({ default: module.GameSwitcher })));

function NavLink({ to, icon: Icon, label }: { to: string; icon: ComponentType<{ className?: string }>; label: string }) {
  return (
    <m.div whileHover={{ scale: 1.05 }} whileTap={{ scale: 0.95 }}>
      <Link
        href={to}
        className="flex items-center gap-2 rounded-md px-3 py-2 text-sm font-medium text-white transition-colors hover:bg-white/5"
      >
        <Icon className="h-4 w-4 text-brand" />
        <span>{label}</span>
      </Link>
    </m.div>
  );
}

function ExternalButton({ href, label }: { href: string | undefined; label: string }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      className={buttonClass("outline", "sm", "border-edge text-gray-200 hover:text-white")}
    >
      <ExternalLink className="h-3.5 w-3.5" />
      {label}
    </a>
  );
}

export function TopNav() {
  const [path, navigate] = useLocation();
  const settings = usePageSettings();
  const home = downloadPath(frameGameId(path));

  return (
    <nav className="fixed inset-x-0 top-0 z-40 flex h-16 items-center justify-between border-b border-brand/20 bg-background/95 px-6 backdrop-blur-md">
      <div className="flex items-center gap-2">
        {showsGamesButton(path) && (
          <button
            type="button"
            onClick={() => navigate("/games")}
            className="mr-2 flex cursor-pointer items-center gap-1.5 rounded-md px-2 py-1.5 text-sm text-gray-300 transition-colors hover:text-white"
          >
            <ArrowLeft className="h-4 w-4" />
            Games
          </button>
        )}
        <NavLink to={home} icon={Home} label="Home" />
        <NavLink to={home} icon={Download} label="Download" />
        <NavLink to="/settings" icon={Settings} label="Settings" />
      </div>
      <div className="flex items-center gap-3">
        <ExternalButton href={settings?.voteUrl} label="Vote" />
        <ExternalButton href={settings ? joinUrl(settings.bugReportHost, "/bug-report") : undefined} label="Bug Report" />
        {routeGameId(path) && (
          <Suspense fallback={<span data-testid="game-switcher-loading" className="min-w-44" />}>
            <GameSwitcher path={path} />
          </Suspense>
        )}
      </div>
    </nav>
  );
}
