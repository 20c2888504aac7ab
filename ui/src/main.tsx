// The page's entry. It sends the first screen's commands as soon as it runs, then loads the rest
// of the page, which renders with their answers.
import "./index.css";
import { firstCommands } from "./lib/firstCommands";

firstCommands();
void import("./app");
