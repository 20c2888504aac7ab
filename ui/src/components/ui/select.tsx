import { Select as SelectKit } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import type { Option } from "../../lib/games";
import { cn } from "../../lib/cn";

/** A labelled drop-down list of options. */
export function Select({
  label,
  value,
  options,
  placeholder,
  disabled,
  onChange,
  testId,
}: {
  label: string;
  value: string;
  options: readonly Option[];
  placeholder: string;
  disabled?: boolean;
  onChange: (value: string) => void;
  testId?: string;
}) {
  // A value that this list does not offer (a setting shared with a game that has more choices)
  // shows the placeholder; the kit would show an empty box for it.
  const shown = options.some((option) => option.value === value) ? value : "";
  return (
    <SelectKit.Root value={shown} onValueChange={onChange} disabled={disabled}>
      <SelectKit.Trigger
        aria-label={label}
        data-testid={testId}
        className={cn(
          "flex h-10 w-full cursor-pointer items-center justify-between gap-2 rounded-lg border border-edge bg-panel/70 px-3 text-sm text-white",
          "outline-none hover:border-brand/60 focus-visible:ring-2 focus-visible:ring-brand/60",
          "disabled:cursor-not-allowed disabled:text-gray-500 disabled:hover:border-edge data-[placeholder]:text-gray-500",
        )}
      >
        <SelectKit.Value placeholder={placeholder} />
        <SelectKit.Icon>
          <ChevronDown className="h-4 w-4 opacity-70" />
        </SelectKit.Icon>
      </SelectKit.Trigger>
      <SelectKit.Portal>
        <SelectKit.Content
          position="popper"
          sideOffset={4}
          // Within the room below (or above) the field: in a short window the list scrolls instead of running off it.
          className="z-50 max-h-[min(18rem,var(--radix-select-content-available-height))] min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-md border border-edge bg-panel text-white shadow-xl shadow-black/50"
        >
          <SelectKit.Viewport className="p-1">
            {options.map((option) => (
              <SelectKit.Item
                key={option.value}
                value={option.value}
                className="relative flex cursor-pointer items-center rounded-sm py-1.5 pr-2 pl-7 text-sm outline-none select-none data-[highlighted]:bg-brand/15"
              >
                <SelectKit.ItemIndicator className="absolute left-2">
                  <Check className="h-4 w-4 text-brand" />
                </SelectKit.ItemIndicator>
                <SelectKit.ItemText>{option.label}</SelectKit.ItemText>
              </SelectKit.Item>
            ))}
          </SelectKit.Viewport>
        </SelectKit.Content>
      </SelectKit.Portal>
    </SelectKit.Root>
  );
}
