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

// In a narrow window (a small screen, or large desktop text) the links keep their icons and lose their labels
// (kept as their names and hints), so that the bar holds every link and the game switcher. With their labels
// the bar takes about 880 CSS pixels on a game page; a label never breaks.
const NarrowHidden = "hidden whitespace-nowrap min-[900px]:inline";

function NavLink({ to, icon: Icon, label }: { to: string; icon: ComponentType<{ className?: string }>; label: string }) {
  return (
    <m.div whileHover={{ scale: 1.05 }} whileTap={{ scale: 0.95 }}>
      <Link
        href={to}
        aria-label={label}
        title={label}
        className="flex items-center gap-2 rounded-md px-3 py-2 text-sm font-medium text-white transition-colors hover:bg-white/5"
      >
        <Icon className="h-4 w-4 text-brand" />
        <span className={NarrowHidden}>{label}</span>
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
      aria-label={label}
      title={label}
      className={buttonClass("outline", "sm", "border-edge text-gray-200 hover:text-white")}
    >
      <ExternalLink className="h-3.5 w-3.5" />
      <span className={NarrowHidden}>{label}</span>
    </a>
  );
}

export function TopNav() {
  const [path, navigate] = useLocation();
  const settings = usePageSettings();
  const home = downloadPath(frameGameId(path));

  return (
    <nav className="fixed inset-x-0 top-0 z-40 flex h-16 items-center justify-between gap-2 border-b border-brand/20 bg-background/95 px-3 backdrop-blur-md md:px-6">
      <div className="flex items-center gap-2">
        {showsGamesButton(path) && (
          <button
            type="button"
            onClick={() => navigate("/games")}
            aria-label="Games"
            title="Games"
            className="mr-2 flex cursor-pointer items-center gap-1.5 rounded-md px-2 py-1.5 text-sm text-gray-300 transition-colors hover:text-white"
          >
            <ArrowLeft className="h-4 w-4" />
            <span className={NarrowHidden}>Games</span>
          </button>
        )}
        <NavLink to={home} icon={Home} label="Home" />
        <NavLink to={home} icon={Download} label="Download" />
        <NavLink to="/settings" icon={Settings} label="Settings" />
      </div>
      <div className="flex items-center gap-2 md:gap-3">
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
