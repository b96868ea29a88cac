import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ProjectProvider } from "./context/ProjectContext";
import { Startup } from "./components/Startup";
import { Toaster } from "./components/Toaster";
import { Tooltip } from "./components/Tooltip";
import { PanelBoundary } from "./components/PanelBoundary";
import { reportToCore } from "./bridge";
import "./styles.css";

// An error no handler caught goes to the core's log too, where it can be found later.
window.addEventListener("error", (e) => reportToCore(`[window] 未捕获的错误: ${e.message} (${e.filename}:${e.lineno})`));

// Once Tab moves the focus every focused button shows its ring until the pointer is used again,
// whatever the engine's own keyboard heuristics make of a focus moved by the page.
window.addEventListener("keydown", (e) => e.key === "Tab" && document.documentElement.classList.add("keyboard"), true);
window.addEventListener("pointerdown", () => document.documentElement.classList.remove("keyboard"), true);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PanelBoundary name="App">
      <ProjectProvider>
        <PanelBoundary name="MainLayout">
          <Startup />
        </PanelBoundary>
        <Toaster />
        <Tooltip />
      </ProjectProvider>
    </PanelBoundary>
  </StrictMode>,
);
