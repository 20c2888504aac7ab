import { DropdownMenu } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import { useLocation } from "wouter";
import { GameTable, gameLabel } from "../lib/games";
import { frameGameId, switchGamePath } from "../lib/routes";
import { buttonClass } from "./ui/button";

export function GameSwitcher({ path }: { path: string }) {
  const [, navigate] = useLocation();
  const current = frameGameId(path);
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger
        className={buttonClass("outline", "sm", "min-w-44 justify-between border-brand/40")}
        data-testid="game-switcher"
      >
        <span>{gameLabel(current)}</span>
        <ChevronDown className="h-4 w-4 opacity-70" />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          sideOffset={6}
          className="z-50 min-w-48 rounded-md border border-edge bg-panel p-1 text-white shadow-xl shadow-black/50"
        >
          {GameTable.map((game) => (
            <DropdownMenu.Item
              key={game.id}
              onSelect={() => navigate(switchGamePath(path, game.id))}
              className="flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[highlighted]:bg-brand/15"
            >
              {game.id === current ? <Check className="h-4 w-4 text-brand" /> : <span className="h-4 w-4" />}
              {game.label}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
