// The page's frame, loaded by the entry once the first commands have left.
import { createRoot } from "react-dom/client";
import { focusManager, QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { LazyMotion } from "motion/react";
import { Router } from "wouter";
import { AppShell } from "./components/AppShell";
import { startSummaryInbox } from "./lib/summaryInbox";
import { ThemeProvider } from "./lib/theme";

// Animations and gestures come a moment after the first render; the first screen is still.
const motionFeatures = () => import("./lib/motionFeatures").then((module) => module.default);

// The launcher's window opens the entry document by name; the select-game screen lives at "/".
if (window.location.pathname === "/index.html") {
  window.history.replaceState(null, "", "/" + window.location.search + window.location.hash);
}

// Refetch when the window regains focus, not only when the document becomes visible again.
focusManager.setEventListener((handleFocus) => {
  const onChange = () => handleFocus();
  window.addEventListener("focus", onChange);
  document.addEventListener("visibilitychange", onChange);
  return () => {
    window.removeEventListener("focus", onChange);
    document.removeEventListener("visibilitychange", onChange);
  };
});

startSummaryInbox();

const queryClient = new QueryClient({
  defaultOptions: { queries: { refetchOnWindowFocus: true, retry: 1 } },
});

const root = document.getElementById("root");
if (!root) throw new Error("Root element not found");

createRoot(root).render(
  <QueryClientProvider client={queryClient}>
    <Router>
      <ThemeProvider defaultTheme="dark">
        <LazyMotion features={motionFeatures} strict>
          <AppShell />
        </LazyMotion>
      </ThemeProvider>
    </Router>
  </QueryClientProvider>,
);
