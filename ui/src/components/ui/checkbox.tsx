import { Checkbox as CheckboxKit } from "radix-ui";
import { Check } from "lucide-react";

/** A square tick box; an undetermined state counts as not ticked. */
export function Checkbox({
  id,
  checked,
  onChange,
  label,
}: {
  id?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  label?: string;
}) {
  return (
    <CheckboxKit.Root
      id={id}
      aria-label={label}
      checked={checked}
      onCheckedChange={(state) => onChange(state === true)}
      className="flex h-5 w-5 shrink-0 cursor-pointer items-center justify-center rounded border border-brand bg-transparent outline-none focus-visible:ring-2 focus-visible:ring-brand/60 data-[state=checked]:bg-brand"
    >
      <CheckboxKit.Indicator>
        <Check className="h-3.5 w-3.5 text-white" strokeWidth={3} />
      </CheckboxKit.Indicator>
    </CheckboxKit.Root>
  );
}
