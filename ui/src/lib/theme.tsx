import { createContext, useContext, useEffect, useState, type ReactNode } from "react";

export type Theme = "dark" | "light" | "system";

export const ThemeStorageKey = "quillmar-ui-theme";

type ThemeState = { theme: Theme; setTheme: (theme: Theme) => void };

const ThemeContext = createContext<ThemeState>({ theme: "dark", setTheme: () => undefined });

function storedTheme(fallback: Theme): Theme {
  try {
    const value = localStorage.getItem(ThemeStorageKey);
    return value === "dark" || value === "light" || value === "system" ? value : fallback;
  } catch {
    return fallback;
  }
}

export function ThemeProvider({ children, defaultTheme = "dark" }: { children: ReactNode; defaultTheme?: Theme }) {
  const [theme, setThemeState] = useState<Theme>(() => storedTheme(defaultTheme));

  useEffect(() => {
    const root = document.documentElement;
    root.classList.remove("light", "dark");
    const applied =
      theme === "system" ? (window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light") : theme;
    root.classList.add(applied);
  }, [theme]);

  const setTheme = (next: Theme) => {
    try {
      localStorage.setItem(ThemeStorageKey, next);
    } catch {
      // Storage may be unavailable; the choice still holds for this page.
    }
    setThemeState(next);
  };

  return <ThemeContext.Provider value={{ theme, setTheme }}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
