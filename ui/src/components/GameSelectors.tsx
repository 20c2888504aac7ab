import type { ReactNode } from "react";
import { DefaultLanguages, type Option } from "../lib/games";
import { Select } from "./ui/select";

export type GameSelectorsProps = {
  language: string;
  serverType: string;
  isLanguageChanging: boolean;
  isGameRunning: boolean;
  onLanguageChange: (value: string) => void;
  onServerTypeChange: (value: string) => void;
  languageSwitchProgress: string;
  serverTypes: readonly Option[];
  languages: readonly Option[];
};

function Field({ label, children, overlay }: { label: string; children: ReactNode; overlay?: string | false }) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-xs font-semibold tracking-wider text-gray-400 uppercase">{label}</span>
      <div className="relative">
        {children}
        {overlay !== undefined && overlay !== false && (
          <div
            data-testid={`${label.toLowerCase().replace(/\s+/g, "-")}-overlay`}
            className="absolute inset-0 flex items-center justify-center rounded-lg bg-background/70 px-2 text-center text-xs text-gray-200 backdrop-blur-[2px]"
          >
            {overlay}
          </div>
        )}
      </div>
    </div>
  );
}

/** The game's language and, where the game has several, its server type. */
export function GameSelectors({
  language,
  serverType,
  isLanguageChanging,
  isGameRunning,
  onLanguageChange,
  onServerTypeChange,
  languageSwitchProgress,
  serverTypes,
  languages,
}: GameSelectorsProps) {
  const languageOptions = languages.length > 0 ? languages : DefaultLanguages;
  const languagePlaceholder = isLanguageChanging
    ? "Language switch in progress..."
    : isGameRunning
      ? "Game is running..."
      : "Select language";
  const languageOverlay =
    (isLanguageChanging || isGameRunning) && (isGameRunning ? "Game is running..." : languageSwitchProgress);

  return (
    // Side by side where the column holds two, one below the other where it does not; a single list takes
    // the left half of a wide column.
    <div className="pair-columns gap-3" data-testid="game-selectors">
      <Field label="Language" overlay={languageOverlay}>
        <Select
          label="Language"
          testId="language-select"
          value={language}
          options={languageOptions}
          placeholder={languagePlaceholder}
          disabled={isLanguageChanging || isGameRunning}
          onChange={onLanguageChange}
        />
      </Field>
      {serverTypes.length > 0 && (
        <Field label="Server Type" overlay={isGameRunning && "Game is running..."}>
          <Select
            label="Server Type"
            testId="server-type-select"
            value={serverType}
            options={serverTypes}
            placeholder={isGameRunning ? "Game is running..." : "Select server"}
            onChange={onServerTypeChange}
          />
        </Field>
      )}
    </div>
  );
}
