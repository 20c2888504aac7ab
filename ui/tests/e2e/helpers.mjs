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
/** Like eventually, for a frozen clock: the query cache delivers its updates on a zero timeout. */
export const stepping = (page, probe, message, stepMs = 50) =>
  eventually(async () => {
    await page.clock.runFor(stepMs);
    return probe();
  }, message);
export const commandCalls = async (calls, cmd) => (await calls()).filter((call) => call.cmd === cmd);

