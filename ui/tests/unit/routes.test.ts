import { describe, expect, it } from "vitest";
import {
  downloadPath,
  frameGameId,
  restOfPath,
  routeGameId,
  showsGamesButton,
  sidebarTargetPath,
  switchGamePath,
} from "../../src/lib/routes";

describe("frame paths", () => {
  it.each([
    // path, route game, frame game, rest
    ["/", undefined, "zerith", "/"],
    ["/games", undefined, "zerith", "/games"],
    ["/settings", undefined, "zerith", "/settings"],
    ["/abc", undefined, "zerith", "/abc"],
    ["/Zerith/download", undefined, "zerith", "/Zerith/download"],
    ["/zerith", "zerith", "zerith", "/"],
    ["/zerith/", "zerith", "zerith", "/"],
    ["/wow/download", "wow", "wow", "/download"],
    ["/zerith_classic/a/b", "zerith_classic", "zerith_classic", "/a/b"],
  ])("%s", (path, route, frame, rest) => {
    expect(routeGameId(path)).toBe(route);
    expect(frameGameId(path)).toBe(frame);
    expect(restOfPath(path)).toBe(rest);
  });

  it.each([
    ["/zerith/download", "wow", "/wow/download", "/wow/download"],
    ["/zerith/download", "zerith_classic", "/zerith_classic/download", "/zerith_classic/download"],
    ["/zerith", "wow", "/wow", "/wow"],
    ["/wow/a/b", "zerith", "/zerith/a/b", "/zerith/a/b"],
    ["/settings", "wow", undefined, "/wow/download"],
    ["/", "zerith_classic", undefined, "/zerith_classic/download"],
    ["/games", "zerith", undefined, "/zerith/download"],
    ["/abc", "wow", undefined, "/wow/download"],
  ])("from %s to %s: switcher %s, sidebar %s", (path, game, switcher, sidebar) => {
    if (switcher) expect(switchGamePath(path, game)).toBe(switcher);
    expect(sidebarTargetPath(path, game)).toBe(sidebar);
  });

  it.each([
    ["/", false],
    ["/games", false],
    ["/games/x", false],
    ["/settings", true],
    ["/zerith/download", true],
    ["/abc", true],
  ])("Games button on %s: %s", (path, shown) => {
    expect(showsGamesButton(path)).toBe(shown);
  });

  it("builds download paths", () => {
    expect(downloadPath("zerith")).toBe("/zerith/download");
  });
});
