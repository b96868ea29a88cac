import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ProjectProvider } from "./context/ProjectContext";
import { Startup } from "./components/Startup";
import { Toaster } from "./components/Toaster";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ProjectProvider>
      <Startup />
      <Toaster />
    </ProjectProvider>
  </StrictMode>,
);
