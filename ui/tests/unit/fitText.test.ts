import { describe, expect, it } from "vitest";
import { cutInMiddle } from "../../src/lib/fitText";

// A field that holds `width` characters, each one as wide as the next.
const holds = (width: number) => (text: string) => Array.from(text).length <= width;

describe("cut in the middle", () => {
  it.each([
    ["/srv/games/zerith", 40, "/srv/games/zerith"],
    ["/srv/games/zerith", 17, "/srv/games/zerith"],
    ["/home/player/Games/Zerith Legacy", 16, "/home/p…h Legacy"],
    ["/home/player/Games/Zerith Legacy", 15, "/home/p… Legacy"],
    ["/home/player/Games/Zerith Legacy", 1, "…"],
    ["/home/player/Games/Zerith Legacy", 0, "…"],
    ["/games/🐉🐉🐉🐉/zerith", 9, "/gam…rith"],
    ["/games/🐉🐉🐉🐉/zerith", 14, "/games…/zerith"],
    ["/games/🐉🐉🐉🐉/zerith", 16, "/games/…🐉/zerith"],
  ])("%j in a field of %i characters reads %j", (text, width, shown) => {
    expect(cutInMiddle(text, holds(width))).toBe(shown);
  });

  it("keeps the odd character at the end, where the game's folder is", () => {
    expect(cutInMiddle("abcdefghij", holds(6))).toBe("ab…hij");
  });

  it("never splits a character pair", () => {
    expect(cutInMiddle("🐉🐉🐉🐉🐉🐉", holds(4))).toBe("🐉…🐉🐉");
  });
});
