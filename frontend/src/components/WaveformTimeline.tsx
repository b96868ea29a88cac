// The strip along the bottom: the audio's waveform on a time ruler, one
// resizable region per line near the view, muted and following the player.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import WaveSurfer from "wavesurfer.js";
import HoverPlugin from "wavesurfer.js/dist/plugins/hover.esm.js";
import RegionsPlugin, { type Region } from "wavesurfer.js/dist/plugins/regions.esm.js";
import TimelinePlugin from "wavesurfer.js/dist/plugins/timeline.esm.js";
import { useProject } from "../context/ProjectContext";
import { cutPointJump } from "../lib/cutPoints";
import { mediaStored, mediaUrl } from "../lib/media";
import { scopeOfProject } from "../lib/keptState";
import { currentMediaIndex, type Project } from "../lib/project";
import { wordText, wordsOf, type Segment } from "../lib/subtitles";
import {
  MIN_REGION,
  PX_PER_SECOND,
  fitResize,
  hoverText,
  lineAtPlayhead,
  linesInWindow,
  loadFailureText,
  peaksFromFile,
  regionWindow,
  rulerText,
  splitAtPlayhead,
  windowStale,
} from "../lib/timeline";

const NORMAL = "hsla(279, 33.70%, 63.30%, 0.30)";
const ACTIVE = "hsla(45, 92.50%, 52.70%, 0.40)";
const STAND_IN_LENGTH = 0.001; // what an emptied waveform reports as its length

const isField = (el: Element | null) =>
  !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || (el as HTMLElement).isContentEditable);

function regionLabel(text: string, index: number) {
  const el = document.createElement("div");
  el.className = "region-text";
  el.textContent = text || `字幕 ${index + 1}`;
  return el;
}

export function WaveformTimeline() {
  const ctx = useProject();
  const { project, currentTime, isPlaying, selectedSubtitleIndex } = ctx;
  const live = useRef(ctx);
  live.current = ctx;
  const host = useRef<HTMLDivElement>(null);
  const ws = useRef<WaveSurfer | null>(null);
  const regions = useRef<RegionsPlugin | null>(null);
  const byRegion = useRef(new Map<Region, number>());
  const byLine = useRef(new Map<number, Region>());
  const windowSpan = useRef<[number, number]>([0, 0]);
  const loadedPath = useRef("");
  const loadCounter = useRef(0);
  const ownUpdate = useRef(false);
  const lastSeek = useRef(0);
  const skipUntil = useRef(0);
  const active = useRef(-1);
  const lastActiveCheck = useRef({ at: 0, time: 0, playing: false });
  // The loaded waveform's length, 0 until it is ready. Emptying the waveform
  // loads a stand-in of one millisecond, which is "ready" too: regions made
  // for it are clamped into it, every line but the first becomes a marker
  // without edges, and such a region never gets its edges back (only the first
  // line was drawn, and no edge could be dragged).
  const readyLength = useRef(0);
  const [message, setMessage] = useState<string | null>(null);
  const [loading, setLoading] = useState<number | null>(null);
  const [length, setLength] = useState(0);

  const mi = currentMediaIndex(project);
  const media = mi >= 0 ? project!.mediaFiles[mi] : null;
  const lines: Segment[] = media?.segments ?? [];
  const linesRef = useRef(lines);
  linesRef.current = lines;

  // Replaces the current media file's lines (the document's write-back).
  const replaceLines = useCallback((next: Segment[]) => {
    const c = live.current;
    const p: Project | null = c.projectRef.current;
    const i = currentMediaIndex(p);
    if (!p || i < 0) return;
    const files = [...p.mediaFiles];
    files[i] = { ...files[i], segments: next, last_updated: new Date().toISOString() };
    c.setProject({ ...p, mediaFiles: files, updatedAt: new Date().toISOString() });
  }, []);

  const colourActive = useCallback((index: number) => {
    if (index === active.current) return;
    byLine.current.get(active.current)?.setOptions({ color: NORMAL });
    active.current = index;
    byLine.current.get(index)?.setOptions({ color: ACTIVE });
  }, []);

  // Regions for the lines near the view: stale ones go, others follow their line.
  const syncRegions = useCallback(() => {
    const w = ws.current;
    const r = regions.current;
    if (!w || !r || !(readyLength.current > 0)) return;
    const width = host.current?.clientWidth ?? 0;
    const span = Math.max(1, width / PX_PER_SECOND);
    const viewStart = w.getScroll() / PX_PER_SECOND;
    windowSpan.current = regionWindow(viewStart, span);
    const wanted = new Set(linesInWindow(linesRef.current, windowSpan.current));
    for (const [index, region] of byLine.current) {
      if (wanted.has(index) && linesRef.current[index]) continue;
      region.remove();
      byLine.current.delete(index);
      byRegion.current.delete(region);
    }
    for (const index of wanted) {
      const line = linesRef.current[index];
      const color = index === active.current ? ACTIVE : NORMAL;
      const existing = byLine.current.get(index);
      if (existing) {
        if (existing.start !== line.start || existing.end !== line.end || existing.content?.textContent !== (line.text || `字幕 ${index + 1}`))
          existing.setOptions({ start: line.start, end: line.end, content: regionLabel(line.text, index), color });
        continue;
      }
      const region = r.addRegion({
        start: line.start,
        end: line.end,
        color,
        content: regionLabel(line.text, index),
        drag: false,
        resize: true,
        minLength: MIN_REGION,
      });
      byLine.current.set(index, region);
      byRegion.current.set(region, index);
    }
  }, []);

  const clearAll = useCallback(() => {
    regions.current?.clearRegions();
    byLine.current.clear();
    byRegion.current.clear();
    // The waveform's own audio element is unloaded first: the stand-in would
    // take its length and time, and draw the ruler and the playhead of the
    // file before it.
    const element = ws.current?.getMediaElement();
    if (element?.getAttribute("src")) {
      element.removeAttribute("src");
      element.load();
    }
    ws.current?.empty();
    readyLength.current = 0;
    loadedPath.current = "";
    active.current = -1;
    setLength(0);
  }, []);

  // One waveform for the panel's life.
  useEffect(() => {
    if (!host.current) return;
    const regionsPlugin = RegionsPlugin.create();
    const w = WaveSurfer.create({
      container: host.current,
      height: 160,
      waveColor: "rgb(200, 0, 200)",
      progressColor: "rgb(157, 155, 157)",
      cursorColor: "#FF0000",
      cursorWidth: 3,
      barWidth: 4,
      barGap: 2,
      barRadius: 4,
      normalize: true,
      minPxPerSec: PX_PER_SECOND,
      autoScroll: false,
      autoCenter: false,
      dragToSeek: true,
      plugins: [
        regionsPlugin,
        TimelinePlugin.create({
          timeInterval: 0.5,
          primaryLabelInterval: 10,
          secondaryLabelInterval: 0,
          formatTimeCallback: rulerText,
        }),
        HoverPlugin.create({
          lineColor: "#FF0000",
          lineWidth: 3,
          labelBackground: "#333",
          labelColor: "#fff",
          labelSize: "14px",
          formatTimeCallback: (t: number) => {
            const line = linesRef.current.find((s) => s.start <= t && t <= s.end);
            const word = line && wordsOf(line).find((x) => x.start <= t && t <= x.end);
            return word ? `${hoverText(t)} | ${wordText(word)}` : hoverText(t);
          },
        }),
      ],
    });
    w.setMuted(true);
    ws.current = w;
    regions.current = regionsPlugin;

    w.on("loading", (p) => setLoading(p));
    w.on("ready", (d) => {
      // The emptied waveform's playhead goes back to its start.
      if (!(d > STAND_IN_LENGTH)) return void w.setTime(0);
      readyLength.current = d;
      setLoading(null);
      setMessage(null);
      setLength(d);
      // Regions are made afresh for the real length.
      regionsPlugin.clearRegions();
      byLine.current.clear();
      byRegion.current.clear();
      // The playhead where the player opens the file (the project context's time), in sight.
      const t = Math.min(Math.max(0, live.current.currentTime), d);
      w.setTime(t);
      const width = host.current?.clientWidth ?? 0;
      w.setScroll(Math.max(0, t * PX_PER_SECOND - width / 4));
      syncRegions();
      colourActive(lineAtPlayhead(linesRef.current, t));
    });
    w.on("error", (e) => {
      setLoading(null);
      const m = e instanceof Error ? e.message : String(e ?? "");
      setMessage(m ? loadFailureText(m) : "音频加载失败");
    });
    w.on("interaction", (t) => live.current.setCurrentTime(t));
    w.on("scroll", () => {
      const width = host.current?.clientWidth ?? 0;
      const span = Math.max(1, width / PX_PER_SECOND);
      if (windowStale(windowSpan.current, w.getScroll() / PX_PER_SECOND, span)) syncRegions();
    });
    regionsPlugin.on("region-clicked", (region, e) => {
      e.stopPropagation();
      const index = byRegion.current.get(region);
      if (index === undefined) return;
      (document.activeElement as HTMLElement | null)?.blur?.();
      live.current.setSelectedSubtitleIndex(index);
      live.current.setCurrentTime(region.start);
    });
    regionsPlugin.on("region-updated", (region) => {
      const index = byRegion.current.get(region);
      if (index === undefined) return;
      replaceLines(fitResize(linesRef.current, index, region.start, region.end, w.getDuration()));
      setTimeout(() => {
        // Indices moved when neighbours were removed: rebuild from scratch.
        regionsPlugin.clearRegions();
        byLine.current.clear();
        byRegion.current.clear();
        syncRegions();
      }, 50);
    });
    const wrapper = w.getWrapper();
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      w.setScroll(w.getScroll() + delta);
    };
    wrapper.addEventListener("wheel", onWheel, { passive: false });
    // The strip may have no width yet when the waveform is ready (a window of
    // one second then held only the first two lines until the view scrolled):
    // the regions follow the strip's width.
    const resized = new ResizeObserver(() => syncRegions());
    resized.observe(host.current);
    return () => {
      resized.disconnect();
      wrapper.removeEventListener("wheel", onWheel);
      w.destroy();
      ws.current = null;
      regions.current = null;
      byLine.current.clear();
      byRegion.current.clear();
    };
  }, [replaceLines, syncRegions, colourActive]);

  // Loading the current audio, with its precomputed peaks when usable.
  const audioPath = project?.audio_path ?? "";
  const peaksPath = typeof media?.peaks_json_path === "string" ? media.peaks_json_path : "";
  const videoWithoutAudio = media?.type === "video" && !media.audio_path;
  // Before the frame is painted: the strip never shows the file before under the new one's name.
  useLayoutEffect(() => {
    const w = ws.current;
    if (!w) return;
    if (!project || !audioPath) {
      clearAll();
      setMessage(null);
      return;
    }
    if (videoWithoutAudio) {
      clearAll();
      setMessage("该视频的音频尚未准备好，无法加载波形");
      return;
    }
    if (loadedPath.current === audioPath) return;
    const ticket = ++loadCounter.current;
    clearAll();
    loadedPath.current = audioPath;
    setMessage(null);
    setLoading(0);
    (async () => {
      await mediaStored();
      if (ticket !== loadCounter.current) return;
      let peaks: number[][] | null = null;
      if (peaksPath) {
        try {
          const reply = await fetch(mediaUrl(peaksPath));
          if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
          peaks = peaksFromFile(await reply.json());
        } catch (e) {
          console.warn("⚠️ 波形数据加载失败，改为直接解码音频:", e);
        }
      }
      if (ticket !== loadCounter.current) return;
      const duration = Number(media?.duration) || undefined;
      await w.load(mediaUrl(audioPath), peaks ?? undefined, peaks ? duration : undefined);
    })().catch((e) => {
      if (ticket !== loadCounter.current) return;
      setLoading(null);
      loadedPath.current = "";
      setMessage(loadFailureText(e instanceof Error ? e.message : String(e)));
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project?.name, audioPath, peaksPath, videoWithoutAudio]);

  useEffect(() => {
    syncRegions();
  }, [lines, syncRegions]);

  useEffect(() => {
    const clear = () => {
      loadCounter.current++;
      clearAll();
    };
    window.addEventListener("project-cleared", clear);
    window.addEventListener("clear-timeline", clear);
    const onScrollTo = (e: Event) => {
      const t = Number((e as CustomEvent<{ startTime?: number }>).detail?.startTime);
      const w = ws.current;
      if (!w || !Number.isFinite(t)) return;
      const left = t * PX_PER_SECOND - (host.current?.clientWidth ?? 0) / 4;
      scrollSmoothly(w, Math.max(0, left));
    };
    window.addEventListener("scroll-to-subtitle", onScrollTo);
    return () => {
      window.removeEventListener("project-cleared", clear);
      window.removeEventListener("clear-timeline", clear);
      window.removeEventListener("scroll-to-subtitle", onScrollTo);
    };
  }, [clearAll]);

  // Mirroring the player: seeks, the active line, auto-scroll and cut points;
  // before the frame is drawn, so the list follows the line in the same frame.
  useLayoutEffect(() => {
    const w = ws.current;
    if (!w || !(w.getDuration() > 0)) return;
    // A render of the file before a switch whose effect runs late: its playing
    // line would replace the selection the newly opened file starts with.
    if (scopeOfProject(live.current.projectRef.current) !== scopeOfProject(project)) return;
    const now = performance.now();
    if (isPlaying && now >= skipUntil.current) {
      const jump = cutPointJump(live.current.project?.cutPoints, currentTime);
      if (jump !== null) {
        skipUntil.current = now + 200;
        live.current.setCurrentTime(jump);
        return;
      }
    }
    if (!ownUpdate.current && Math.abs(w.getCurrentTime() - currentTime) > 0.02 && now - lastSeek.current >= 16) {
      lastSeek.current = now;
      ownUpdate.current = true;
      w.setTime(currentTime);
      ownUpdate.current = false;
    }
    // Playing on, the line is looked for every 400 ms; a seek or the start of
    // playback finds it at once.
    const last = lastActiveCheck.current;
    const since = now - last.at;
    const jumped = isPlaying !== last.playing || Math.abs(currentTime - last.time - since / 1000) > 1;
    if (!isPlaying || since >= 400 || jumped) {
      lastActiveCheck.current = { at: now, time: currentTime, playing: isPlaying };
      const index = lineAtPlayhead(linesRef.current, currentTime);
      colourActive(index);
      if (isPlaying && index >= 0 && index !== live.current.selectedSubtitleIndex) live.current.setSelectedSubtitleIndex(index);
    }
    // Playing, the view keeps the playhead ahead of its left part; paused, a
    // seek that left the view (whatever moved the player) brings the view to it.
    const width = host.current?.clientWidth ?? 0;
    const x = currentTime * PX_PER_SECOND - w.getScroll();
    const edges = isPlaying ? [width * 0.1, width * 0.8] : [0, width];
    if (width > 0 && (x < edges[0] || x > edges[1])) w.setScroll(Math.max(0, currentTime * PX_PER_SECOND - width * 0.25));
  }, [currentTime, isPlaying, colourActive]);

  useEffect(() => {
    if (!isPlaying) ws.current?.pause();
  }, [isPlaying]);

  // A selected line is coloured and centred.
  useEffect(() => {
    const w = ws.current;
    if (selectedSubtitleIndex === null || !w) return;
    const line = linesRef.current[selectedSubtitleIndex];
    if (!line) return;
    colourActive(selectedSubtitleIndex);
    const width = host.current?.clientWidth ?? 0;
    scrollSmoothly(w, Math.max(0, ((line.start + line.end) / 2) * PX_PER_SECOND - width / 2));
  }, [selectedSubtitleIndex, colourActive]);

  // "b" splits the active line at the playhead.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "b" && e.key !== "B") return;
      if (isField(document.activeElement) || e.ctrlKey || e.metaKey || e.altKey) return;
      const t = live.current.currentTime;
      const index = active.current;
      const next = index >= 0 ? splitAtPlayhead(linesRef.current, index, t) : null;
      if (!next) return console.warn("⚠️ 当前没有可拆分的字幕，或播放位置不在字幕内");
      e.preventDefault();
      replaceLines(next);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [replaceLines]);

  return (
    <div className="timeline waveform-timeline">
      <div className="waveform-scroll">
        <div ref={host} className="waveform" style={{ width: length ? undefined : "100%" }} />
      </div>
      {loading !== null && <div className="timeline-note">加载中... {Math.round(loading)}%</div>}
      {message && <div className="timeline-note">{message}</div>}
    </div>
  );
}

function scrollSmoothly(w: WaveSurfer, left: number) {
  const wrapper = w.getWrapper().parentElement;
  if (wrapper?.scrollTo) wrapper.scrollTo({ left, behavior: "smooth" });
  else w.setScroll(left);
}
