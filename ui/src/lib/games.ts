export type Option = { value: string; label: string };

export type GameEntry = {
  id: string;
  label: string;
  supported: boolean;
  serverTypes: readonly Option[];
  languages: readonly Option[];
};

export const DefaultLanguages: readonly Option[] = [
  { value: "enu", label: "English" },
  { value: "deu", label: "German" },
  { value: "fra", label: "French" },
  { value: "rus", label: "Russian" },
];

export const ClassicLanguages: readonly Option[] = [...DefaultLanguages, { value: "trk", label: "Chinese" }];

export const GameTable: readonly GameEntry[] = [
  {
    id: "zerith_classic",
    label: "Zerith Classic",
    supported: true,
    serverTypes: [{ value: "main", label: "Live" }],
    languages: ClassicLanguages,
  },
  { id: "zerith", label: "Zerith Legacy", supported: true, serverTypes: [], languages: DefaultLanguages },
  { id: "wow", label: "World of Warcraft", supported: true, serverTypes: [], languages: [] },
];

export const DEFAULT_GAME_ID = "zerith";

export function findGame(id: string | null | undefined): GameEntry | undefined {
  return GameTable.find((game) => game.id === id);
}

export function isGameId(id: string | null | undefined): boolean {
  return findGame(id) !== undefined;
}

/** A route's game id when the table holds it exactly (case counts), else the default game. */
export function resolveGameId(id: string | null | undefined): string {
  return isGameId(id) ? (id as string) : DEFAULT_GAME_ID;
}

export function gameLabel(id: string): string {
  return findGame(id)?.label ?? id;
}

export function languageOptions(id: string): readonly Option[] {
  const languages = findGame(id)?.languages ?? [];
  return languages.length > 0 ? languages : DefaultLanguages;
}

export function serverTypeOptions(id: string): readonly Option[] {
  return findGame(id)?.serverTypes ?? [];
}
