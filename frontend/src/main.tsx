import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ProjectProvider } from "./context/ProjectContext";
import { Startup } from "./components/Startup";
import { Toaster } from "./components/Toaster";
import { PanelBoundary } from "./components/PanelBoundary";
import "./styles.css";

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
