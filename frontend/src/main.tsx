import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ProjectProvider } from "./context/ProjectContext";
import { Startup } from "./components/Startup";
import { Toaster } from "./components/Toaster";
import { PanelBoundary } from "./components/PanelBoundary";
import { reportToCore } from "./bridge";
import "./styles.css";

// An error no handler caught goes to the core's log too, where it can be found later.
window.addEventListener("error", (e) => reportToCore(`[window] 未捕获的错误: ${e.message} (${e.filename}:${e.lineno})`));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PanelBoundary name="App">
      <ProjectProvider>
        <PanelBoundary name="MainLayout">
          <Startup />
        </PanelBoundary>
        <Toaster />
      </ProjectProvider>
    </PanelBoundary>
  </StrictMode>,
);
