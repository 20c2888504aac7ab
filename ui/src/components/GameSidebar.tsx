import { useEffect, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { useLocation } from "wouter";
import { GameTable } from "../lib/games";
import { cn } from "../lib/cn";
import { frameGameId, sidebarTargetPath } from "../lib/routes";
import { Timing } from "../lib/timing";

type Particle = { x: number; y: number; delay: number; size: number };
type Burst = { id: number; particles: Particle[]; origin: { x: number; y: number } };

export const ParticleCount = 10;
const FallbackOrigin = { x: 40, y: 12 };

const between = (low: number, high: number) => low + Math.random() * (high - low);

export function makeBurst(origin: { x: number; y: number }): Burst {
  const particles = Array.from({ length: ParticleCount }, () => ({
    x: between(-40, 40),
    y: between(-20, 20),
    delay: between(0, 120),
    size: between(3, 7),
  }));
  return { id: Date.now() + Math.floor(Math.random() * 1000), particles, origin };
}

export function GameSidebar() {
  const [path, navigate] = useLocation();
  const current = frameGameId(path);
  const [bursts, setBursts] = useState<Burst[]>([]);
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);

  useEffect(
    () => () => {
      timers.current.forEach(clearTimeout);
      timers.current = [];
    },
    [],
  );

  const startBurst = (event?: MouseEvent<HTMLButtonElement>) => {
    let origin = FallbackOrigin;
    if (event && event.currentTarget) {
      const rect = event.currentTarget.getBoundingClientRect();
      origin = { x: event.clientX - rect.left, y: rect.height / 2 };
    }
    const burst = makeBurst(origin);
    setBursts((list) => [...list, burst]);
    const timer = setTimeout(() => {
      setBursts((list) => list.filter((item) => item.id !== burst.id));
      timers.current = timers.current.filter((item) => item !== timer);
    }, Timing.particleBurstLifetimeMs);
    timers.current.push(timer);
  };

  return (
    <aside className="flex w-40 shrink-0 flex-col gap-2 overflow-y-auto border-r border-white/5 px-2 py-6 md:w-48 md:px-4 xl:w-64">
      <h2 className="mb-2 px-2 text-xs font-semibold tracking-wider text-gray-400 uppercase">Games</h2>
      {GameTable.map((game) => {
        const active = game.id === current;
        return (
          <button
            key={game.id}
            type="button"
            data-game={game.id}
            aria-current={active ? "page" : undefined}
            onClick={(event) => {
              if (game.id === "zerith_classic") startBurst(event);
              navigate(sidebarTargetPath(path, game.id));
            }}
            className={cn(
              "relative w-full cursor-pointer overflow-visible rounded-lg border px-4 py-3 text-left text-sm font-medium transition-colors",
              active
                ? "border-violet/60 bg-violet/15 text-white shadow-[0_0_18px_rgba(138,43,226,0.18)]"
                : "border-transparent text-gray-300 hover:border-edge hover:bg-white/5 hover:text-white",
            )}
          >
            {game.label}
            {game.id === "zerith_classic" &&
              bursts.map((burst) =>
                burst.particles.map((particle, index) => (
                  <span
                    key={`${burst.id}-${index}`}
                    aria-hidden
                    className="zerith-classic-particle"
                    style={
                      {
                        left: burst.origin.x,
                        top: burst.origin.y,
                        "--x": `${particle.x}px`,
                        "--y": `${particle.y}px`,
                        "--delay": `${particle.delay}ms`,
                        "--size": `${particle.size}px`,
                      } as CSSProperties
                    }
                  />
                )),
              )}
          </button>
        );
      })}
    </aside>
  );
}
