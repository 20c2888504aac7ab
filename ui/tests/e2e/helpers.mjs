// Small helpers shared by the browser tests.
import { eventually } from "./harness.mjs";

export const dialogTitle = (page) => page.locator('[role="dialog"] h2').first().textContent();
export const openDialogs = (page) => page.locator('[role="dialog"]').count();
export const toasts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("[data-sonner-toast]")].map((node) => ({
      type: node.getAttribute("data-type"),
      text: node.querySelector("[data-title]")?.textContent ?? "",
      x: node.closest("[data-sonner-toaster]")?.getAttribute("data-x-position"),
      y: node.closest("[data-sonner-toaster]")?.getAttribute("data-y-position"),
    })),
  );
export const dispatch = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__qm_dispatch(n, p), [name, payload]);
/** Stops the page's clock so that only runFor moves it. */
export const freeze = async (page) => {
  // The page's clock may trail the controller's by a busy turn; aim a little ahead and retry.
  for (let attempt = 0; ; attempt++) {
    try {
      return await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 200);
    } catch (err) {
      if (attempt >= 5 || !String(err).includes("to the past")) throw err;
    }
  }
};
/** Moves a frozen clock past the next animation frame, where the page shows what events changed. */
export const FrameMs = 20;
export const nextFrame = (page) => page.clock.runFor(FrameMs);
/**
 * Like eventually, for a frozen clock: the query cache delivers its updates on a zero timeout. The
 * page's time moves by at most `withinMs`, however long the machine takes, so that a later timer
 * cannot stand in for what the test waits for.
 */
export const stepping = (page, probe, message, stepMs = 50, withinMs = 5_000) => {
  let moved = 0;
  return eventually(async () => {
    if (moved >= withinMs) throw new Error(`${message}: not within ${withinMs} ms of the page's time`);
    await page.clock.runFor(stepMs);
    moved += stepMs;
    return probe();
  }, message);
};
export const commandCalls = async (calls, cmd) => (await calls()).filter((call) => call.cmd === cmd);
/**
 * Resolves once the page has worked off what it had queued when called: React commits a render in
 * one turn of the page's task queue and runs the effects of that render in a later one, so two
 * turns are awaited. A check that something did not happen follows this, never a pause.
 */
export const settled = async (page) => {
  for (let turn = 0; turn < 2; turn++) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        }),
    );
  }
};
/**
 * Waits until the element has arrived on screen: fully opaque (its own opacity times its
 * ancestors') and in the same place on two looks in a row, so that entry animations are over.
 */
export const arrived = (locator, message) => {
  let last;
  return eventually(async () => {
    const look = await locator.evaluate((node) => {
      let opacity = 1;
      for (let n = node; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      const r = node.getBoundingClientRect();
      return JSON.stringify([opacity, r.x, r.y, r.width, r.height]);
    });
    const still = look === last && JSON.parse(look)[0] === 1;
    last = look;
    return still;
  }, message);
};
/** Clicks until `done()` holds, as a person clicks again when the first click did nothing. */
export const clickUntil = (click, done, message) =>
  eventually(async () => (await done()) || (await click(), done()), message);

