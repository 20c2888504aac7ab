import { m, useMotionValue, useSpring, useTransform } from "motion/react";
import type { PointerEvent, ReactNode } from "react";

const Spring = { mass: 2, damping: 25, stiffness: 80, restDelta: 0.001 };

/** A full-size area that follows the pointer and moves two faint squares behind its content. */
export function Background({ children }: { children: ReactNode }) {
  const pointerX = useMotionValue(0.5);
  const pointerY = useMotionValue(0.5);
  const springX = useSpring(pointerX, Spring);
  const springY = useSpring(pointerY, Spring);
  const shiftX = useTransform(springX, [0, 1], [-30, 30]);
  const shiftY = useTransform(springY, [0, 1], [-30, 30]);

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const rect = event.currentTarget.getBoundingClientRect();
    if (rect.width <= 0 || rect.height <= 0) return;
    pointerX.set(Math.min(1, Math.max(0, (event.clientX - rect.left) / rect.width)));
    pointerY.set(Math.min(1, Math.max(0, (event.clientY - rect.top) / rect.height)));
  };

  return (
    <div className="relative h-full w-full overflow-hidden pt-16" onPointerMove={onPointerMove}>
      <div aria-hidden className="pointer-events-none absolute inset-x-0 top-16 bottom-0 overflow-hidden">
        <div className="absolute -top-16 -right-16 h-32 w-32 rotate-12 rounded-2xl bg-brand/5" />
        <div className="absolute -bottom-16 -left-16 h-32 w-32 -rotate-12 rounded-2xl bg-violet/5" />
        <m.div
          style={{ x: shiftX, y: shiftY }}
          className="absolute top-1/4 left-1/4 h-24 w-24 rotate-45 rounded-xl bg-brand/5"
        />
        <m.div
          style={{ x: shiftX, y: shiftY }}
          className="absolute right-1/4 bottom-1/4 h-24 w-24 rotate-45 rounded-xl bg-violet/5"
        />
      </div>
      {children}
    </div>
  );
}
