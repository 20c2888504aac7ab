import { lazy, Suspense } from "react";
import { Redirect, Route, Switch, useLocation } from "wouter";
import { PageTransition } from "./components/PageTransition";
import { DEFAULT_GAME_ID } from "./lib/games";
import { downloadPath } from "./lib/routes";
import { SelectGamePage } from "./pages/SelectGamePage";

// The first screen is the game choice; the game and settings pages load when they are opened.
const GamePage = lazy(() => import("./pages/GamePage").then((module) => ({ default: module.GamePage })));
const GlobalSettingsPage = lazy(() =>
  import("./pages/GlobalSettingsPage").then((module) => ({ default: module.GlobalSettingsPage })),
);

function GameRoute() {
  return (
    <PageTransition>
      <GamePage />
    </PageTransition>
  );
}

/** The routed screen; keyed by the path, so every change of path mounts the screen afresh. */
export function AppRoutes() {
  const [path] = useLocation();
  return (
    <Suspense fallback={null}>
      <Switch key={path}>
        <Route path="/" component={SelectGamePage} />
        <Route path="/games" component={SelectGamePage} />
        <Route path="/settings" component={GlobalSettingsPage} />
        <Route path="/download">
          <Redirect to={downloadPath(DEFAULT_GAME_ID)} replace />
        </Route>
        <Route path="/game">
          <Redirect to={downloadPath(DEFAULT_GAME_ID)} replace />
        </Route>
        <Route path="/:gameId/download" component={GameRoute} />
        <Route path="/:gameId" component={GameRoute} />
      </Switch>
    </Suspense>
  );
}
