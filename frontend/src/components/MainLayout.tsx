// The one screen: header, media column, subtitle editor beside the player,
// timeline strip; the global keys, the menu events and the file synchronisation.

import { useEffect, useRef, useState } from "react";
import { invoke, listen, notify, type Unlisten } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { currentMediaIndex } from "../lib/project";
import { checkProjectFiles } from "../lib/sync";
import { nextSegment, previousSegment, segmentToDelete } from "../lib/navigation";
import { openFeedbackPage, openGuidePage } from "../lib/links";
import { AccountArea } from "./Account";
import { ExportButtons } from "./ExportButtons";
import { ProjectSwitcher } from "./ProjectSwitcher";
import { StyleEditor } from "./StyleEditor";
import { SubtitleEditor } from "./SubtitleEditor";
import { ModelManager } from "./ModelManager";
import { MediaPanel } from "./MediaPanel";
import { PreviewPane } from "./PreviewPane";
import { WaveformTimeline } from "./WaveformTimeline";
import { SettingsDialog } from "./SettingsDialog";
import { PluginDialog, type PluginTab } from "./PluginDialog";
import { AboutDialog, UpdateBanner, UpdateCheckDialog } from "./UpdateDialogs";
import { PanelBoundary } from "./PanelBoundary";
import { SavedLines } from "./SubtitleEditor";

const isField = (el: EventTarget | null) =>
  el instanceof HTMLElement && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);

// A page opener ignores repeats until 2 s after its last attempt finished.
function guarded(open: () => Promise<unknown>, busyText: string) {
  let busy = false;
  return async () => {
    if (busy) return console.warn(busyText);
    busy = true;
    try {
      await open();
    } finally {
      setTimeout(() => (busy = false), 2000);
    }
  };
}
const feedback = guarded(openFeedbackPage, "⚠️ 反馈页面已在打开中，跳过重复调用");
const guide = guarded(openGuidePage, "⚠️ 指南页面已在打开中，跳过重复调用");

export function MainLayout() {
  const ctx = useProject();
  const { project, projectRef, setProject } = ctx;
  const [settings, setSettings] = useState<{ open: boolean; tab: string }>({ open: false, tab: "basic" });
  const [aboutOpen, setAboutOpen] = useState(false);
  const [plugins, setPlugins] = useState<{ open: boolean; tab: PluginTab }>({ open: false, tab: "davinci" });
  const [updateOpen, setUpdateOpen] = useState(false);
  const [modelsOpen, setModelsOpen] = useState(false);
  const [modelsWanted, setModelsWanted] = useState<string | undefined>();
  const settingsTab = useRef("basic");

  useEffect(() => {
    invoke("install_davinci_plugin").then(
      (r) => console.log("达芬奇插件自动安装:", r),
      (e) => console.log("达芬奇插件自动安装失败或已安装", e),
    );
  }, []);

  // Quit from anywhere.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "q") {
        e.preventDefault();
        invoke("exit_app").catch((err) => console.error("退出失败:", err));
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // Playback and navigation keys outside text fields.
  const live = useRef(ctx);
  live.current = ctx;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const c = live.current;
      const p = c.project;
      if (isField(e.target) || !p || !p.mediaFiles.length || e.ctrlKey || e.metaKey || e.altKey) return;
      const mi = currentMediaIndex(p);
      const current = mi >= 0 ? p.mediaFiles[mi].segments : null;
      const segs = current ?? p.mediaFiles[0].segments;
      const t = c.currentTime;
      const go = (i: number | null) => {
        if (i === null) return;
        c.setCurrentTime(segs[i].start);
        c.setSelectedSubtitleIndex(i);
        notify("scroll-to-subtitle", { segmentIndex: i, startTime: segs[i].start });
      };
      switch (e.key) {
        case " ":
        case "k":
        case "K":
          c.setIsPlaying((v) => !v);
          break;
        case "j":
        case "J":
          c.setCurrentTime(Math.max(0, t - 10));
          break;
        case "l":
        case "L":
          c.setCurrentTime(t + 10);
          break;
        case "Home":
          c.setCurrentTime(0);
          break;
        case "ArrowLeft":
        case "ArrowUp":
          go(previousSegment(segs, t));
          break;
        case "ArrowRight":
        case "ArrowDown":
          go(nextSegment(segs, t));
          break;
        case "Delete": {
          if (!current) break;
          const i = segmentToDelete(current, t);
          if (i !== null) c.deleteSubtitleSegment(i);
          break;
        }
        default:
          return;
      }
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The menu's events.
  useEffect(() => {
    const removers: Unlisten[] = [];
    let gone = false;
    const table: [string, () => void][] = [
      ["menu-settings", () => setSettings({ open: true, tab: settingsTab.current })],
      ["menu-shortcuts", () => {
        settingsTab.current = "shortcut";
        setSettings({ open: true, tab: "shortcut" });
      }],
      ["menu-about", () => setAboutOpen(true)],
      ["menu-check-update", () => setUpdateOpen(true)],
      ["menu-install_davinci_plugin", () => setPlugins({ open: true, tab: "davinci" })],
      ["menu-install_pr_plugin", () => setPlugins({ open: true, tab: "pr" })],
      ["menu-feedback", () => void feedback()],
      ["menu-text-tutorial", () => void guide()],
      ["menu-video-tutorial", () => void guide()],
    ];
    Promise.all(table.map(([event, fn]) => listen(event, fn)))
      .then((list) => (gone ? list.forEach((r) => r()) : removers.push(...list)))
      .catch((e) => console.error("Failed to setup menu listeners:", e));
    return () => {
      gone = true;
      removers.forEach((r) => r());
    };
  }, []);

  // Panels ask for the settings (on a tab) and the plug-in installer.
  useEffect(() => {
    const onSettings = (e: Event) => {
      const tab = (e as CustomEvent<{ tab?: string }>).detail?.tab ?? settingsTab.current;
      setSettings({ open: true, tab });
    };
    const onPlugins = () => setPlugins({ open: true, tab: "davinci" });
    const onModels = (e: Event) => {
      setModelsWanted((e as CustomEvent<{ model?: string }>).detail?.model);
      setModelsOpen(true);
    };
    window.addEventListener("open-settings", onSettings);
    window.addEventListener("open-plugins", onPlugins);
    window.addEventListener("open-model-manager", onModels);
    return () => {
      window.removeEventListener("open-settings", onSettings);
      window.removeEventListener("open-plugins", onPlugins);
      window.removeEventListener("open-model-manager", onModels);
    };
  }, []);

  // Files other programs wrote into the project folder: at once, then every 5 s.
  // The check reads the open project through a reference, so it is restarted
  // only for another project, not on every edit.
  const name = project?.name;
  useEffect(() => {
    if (!name) return;
    let stopped = false;
    const check = () =>
      checkProjectFiles(name, { current: () => projectRef.current, open: (p) => !stopped && setProject(p) }).catch((e) =>
        console.debug("检查项目文件更新时出错:", e),
      );
    void check();
    const timer = setInterval(check, 5000);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [name]);


  return (
    <div className="layout">
      <PanelBoundary name="Header" className="header">
        <header className="header">
          <ProjectSwitcher />
          <div className="header-middle">
            <UpdateBanner />
          </div>
          <button className="models-button" onClick={() => { setModelsWanted(undefined); setModelsOpen(true); }}>下载转录模型</button>
          <ExportButtons />
          <button className="settings-button" title="设置" onClick={() => setSettings({ open: true, tab: "hotwords" })}>
            ⚙
          </button>
          <AccountArea />
        </header>
      </PanelBoundary>
      <div className="body">
        <PanelBoundary name="MediaPanel" className="media-column">
          <MediaPanel />
        </PanelBoundary>
        <main className="main-area">
          <div className="upper">
            <section className="editor-pane">
              <PanelBoundary name="SubtitleEditor" className="editor" fallback={() => <SavedLines />}>
                <SubtitleEditor />
              </PanelBoundary>
            </section>
            <section className="player-pane">
              <PanelBoundary name="PreviewPane">
                <StyleEditor />
                <PreviewPane />
              </PanelBoundary>
            </section>
          </div>
          <PanelBoundary name="WaveformTimeline" className="timeline">
            <WaveformTimeline />
          </PanelBoundary>
        </main>
      </div>
      <PanelBoundary name="Dialogs">
        <SettingsDialog open={settings.open} tab={settings.tab} onClose={() => setSettings((s) => ({ ...s, open: false }))} />
        {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
        <PluginDialog open={plugins.open} tab={plugins.tab} onClose={() => setPlugins((p) => ({ ...p, open: false }))} />
        <ModelManager open={modelsOpen} onOpenChange={setModelsOpen} selectedModel={modelsWanted} />
        {updateOpen && <UpdateCheckDialog onClose={() => setUpdateOpen(false)} />}
      </PanelBoundary>
    </div>
  );
}
