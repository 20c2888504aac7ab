import { describe, expect, it } from "vitest";
import { DEFAULT_GAME_ID, GameTable, gameLabel, languageOptions, resolveGameId, serverTypeOptions } from "../../src/lib/games";

describe("game table", () => {
  it("lists the games in table order", () => {
    expect(GameTable.map((game) => game.id)).toEqual(["zerith_classic", "zerith", "wow"]);
    expect(DEFAULT_GAME_ID).toBe("zerith");
  });

  it.each([
    ["zerith_classic", "zerith_classic"],
    ["zerith", "zerith"],
    ["wow", "wow"],
    ["ZERITH", "zerith"],
    ["Wow", "zerith"],
    [" wow", "zerith"],
    ["abc", "zerith"],
    ["", "zerith"],
    [undefined, "zerith"],
    [null, "zerith"],
  ])("resolves %j to %j", (id, expected) => {
    expect(resolveGameId(id)).toBe(expected);
  });

  it.each([
    ["zerith_classic", "Zerith Classic"],
    ["zerith", "Zerith Legacy"],
    ["wow", "World of Warcraft"],
    ["abc", "abc"],
  ])("labels %j as %j", (id, label) => {
    expect(gameLabel(id)).toBe(label);
  });

  it("offers the selector options of each game", () => {
    const values = (id: string) => languageOptions(id).map((option) => `${option.value}:${option.label}`);
    expect(values("zerith")).toEqual(["enu:English", "deu:German", "fra:French", "rus:Russian"]);
    expect(values("wow")).toEqual(values("zerith"));
    expect(values("zerith_classic")).toEqual([...values("zerith"), "trk:Chinese"]);
    expect(serverTypeOptions("zerith_classic")).toEqual([{ value: "main", label: "Live" }]);
    expect(serverTypeOptions("zerith")).toEqual([]);
    expect(serverTypeOptions("wow")).toEqual([]);
  });
});
