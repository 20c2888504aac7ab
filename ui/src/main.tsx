import { createRoot } from "react-dom/client";
import { focusManager, QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { domAnimation, LazyMotion } from "motion/react";
import { Router } from "wouter";
import { AppShell } from "./components/AppShell";
import { startSummaryInbox } from "./lib/summaryInbox";
import { ThemeProvider } from "./lib/theme";
import "./index.css";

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
        <LazyMotion features={domAnimation} strict>
          <AppShell />
        </LazyMotion>
      </ThemeProvider>
    </Router>
  </QueryClientProvider>,
);
