// The player beside the editor: plays the current media file, is the clock of
// the shared playback state, skips cut points and draws the line under the
// playhead over the picture in the burn-in styles.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { platformName } from "../bridge";
import { useProject } from "../context/ProjectContext";
import { toast } from "./Toaster";
import { PanelBoundary } from "./PanelBoundary";
import { failOnTestLine } from "../lib/testFault";
import { useSubtitleStyles, type SubtitleStyles as Styles } from "./StyleEditor";
import { defaultSubtitleStyles, type SubtitleStyle } from "../lib/config";
import { cutPointJump } from "../lib/cutPoints";
import { mediaStored, mediaUrl } from "../lib/media";
import { scopeOfProject } from "../lib/keptState";
import { currentMediaIndex, type MediaFile, type Project } from "../lib/project";
import { wordText, wordsOf, type Segment } from "../lib/subtitles";
import { clockText, currentWord, fitRect, lineAt, lineAtPlayhead, mediaErrorText, styleScaler, wordsSpellText, type Scaler } from "../lib/timeline";

export function shownMedia(project: Project | null): MediaFile | null {
  if (!project) return null;
  const i = currentMediaIndex(project);
  if (i >= 0) return project.mediaFiles[i];
  if (project.video_path)
    return (
      project.mediaFiles.find((m) => m.path === project.video_path) ?? {
        id: "composed",
        path: project.video_path,
        name: "合成视频",
        type: "video",
        segments: [],
        origin_segments: [],
      }
    );
  return null;
}

export function PreviewPane() {
  const { project, projectRef, currentTime, seek, reportTime, setDuration, isPlaying, setIsPlaying, switching, setSelectedSubtitleIndex } =
    useProject();
  const media = shownMedia(project);
  const hasMedia = !!media;
  const [fallback, setFallback] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const styles = useSubtitleStyles() ?? defaultSubtitleStyles(platformName());
  const element = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const box = useRef<HTMLDivElement>(null);
  // The selection indexes the shown file's own lines.
  const linesRef = useRef<Segment[]>([]);
  const [boxSize, setBoxSize] = useState({ w: 0, h: 0 });

  const key = `${media?.path ?? ""}|${media?.type ?? ""}`;
  useEffect(() => {
    setFallback(false);
    setFailure(null);
  }, [key]);

  const playAudio = media?.type === "audio" || fallback;
  const sourcePath = !media ? "" : media.type === "video" && fallback ? String(media.audio_path ?? "") : media.path;
  // The path is loaded once the open project's name is stored (see mediaStored).
  const [storedPath, setStoredPath] = useState("");
  useEffect(() => {
    let live = true;
    mediaStored().then(() => live && setStoredPath(sourcePath));
    return () => {
      live = false;
    };
  }, [sourcePath]);
  // Only the file being shown: the one before never plays on under another's name.
  const current = !!storedPath && storedPath === sourcePath;
  const { src, loadError } = useMemo(() => {
    if (!current) return { src: "", loadError: null };
    try {
      return { src: mediaUrl(storedPath), loadError: null };
    } catch (e) {
      return { src: "", loadError: `文件加载失败: ${e instanceof Error ? e.message : String(e)}` };
    }
  }, [storedPath, current]);

  // The clock shown belongs to the element loaded: another source starts as
  // loading, at the time the project context opened it with. Its picture stays
  // hidden until it stands at that time (`landed`): the first frame, at 00:00,
  // was drawn before the seek to the file's kept time.
  const [clock, setClock] = useState({ src, ready: false, landed: false, time: currentTime, duration: 0 });
  const shown = clock.src === src ? clock : { src, ready: false, landed: false, time: currentTime, duration: 0 };
  if (shown !== clock) setClock(shown);
  const { ready, landed } = shown;
  const shownTime = ready ? Math.min(shown.time, shown.duration) : shown.time;
  const setShownTime = (time: number) => setClock((c) => (c.time === time ? c : { ...c, time }));
  const land = (e: React.SyntheticEvent<HTMLMediaElement>) => {
    const el = e.currentTarget;
    if (el.seeking || el.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) return;
    setClock((c) => (c.src === src && !c.landed ? { ...c, landed: true } : c));
  };

  // The element is the clock: its time goes to the shared state; cut points are skipped.
  const scope = scopeOfProject(project);
  const state = useRef({ currentTime, reportTime, cutPoints: project?.cutPoints, scope });
  state.current = { currentTime, reportTime, cutPoints: project?.cutPoints, scope };
  const tick = useCallback(() => {
    const el = element.current;
    // A tick of the element left behind by a switch not yet drawn.
    if (!el || scopeOfProject(projectRef.current) !== state.current.scope) return;
    const jump = cutPointJump(state.current.cutPoints, el.currentTime);
    if (jump !== null) el.currentTime = jump;
    const t = el.currentTime;
    setShownTime(t);
    if (Math.abs(t - state.current.currentTime) > 0.016) {
      state.current.currentTime = t;
      state.current.reportTime(t);
    }
  }, []);

  useEffect(() => {
    const el = element.current;
    if (!el || !ready) return;
    if (isPlaying) {
      el.play().catch((e) => {
        console.warn("播放失败:", e);
        setIsPlaying(false);
      });
      let frame = requestAnimationFrame(function loop() {
        tick();
        frame = requestAnimationFrame(loop);
      });
      return () => cancelAnimationFrame(frame);
    }
    el.pause();
  }, [isPlaying, ready, tick, setIsPlaying]);

  // The time the page itself last set on the element, until that seek lands.
  const ownSeek = useRef<number | null>(null);
  // A seek from elsewhere (editor, timeline, keys, an open). Only seeks: the
  // element's own time, set on it directly (its controls, media keys), stands.
  useEffect(() => {
    const el = element.current;
    if (!el) return;
    if (Math.abs(seek.time - el.currentTime) > 0.5) {
      el.currentTime = seek.time;
      ownSeek.current = seek.time;
      setShownTime(seek.time);
    }
  }, [seek]);

  // A seek the page did not ask for (the element's controls, media keys, a
  // script), playing or paused: the list's selection, and with it the list and
  // the waveform, go to the line at the player's new time, as an open does.
  // The page's own seeks have placed them already. Followed as the seek
  // begins: the element has its new time then, the picture comes later.
  const seeking = (e: React.SyntheticEvent<HTMLMediaElement>) => {
    const el = e.currentTarget;
    const own = ownSeek.current;
    if (own !== null && Math.abs(el.currentTime - own) <= 0.5) return;
    if (scopeOfProject(projectRef.current) !== state.current.scope) return;
    tick();
    const line = lineAtPlayhead(linesRef.current, el.currentTime);
    setSelectedSubtitleIndex(line >= 0 ? line : null);
  };
  const seeked = (e: React.SyntheticEvent<HTMLMediaElement>) => {
    land(e);
    if (!e.currentTarget.seeking) ownSeek.current = null;
  };

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setBoxSize({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [hasMedia]);

  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement === box.current);
    document.addEventListener("fullscreenchange", onChange);
    return () => document.removeEventListener("fullscreenchange", onChange);
  }, []);

  const toggleFullscreen = async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await box.current?.requestFullscreen();
    } catch (e) {
      console.error("切换全屏失败:", e);
    }
  };

  const onError = () => {
    const el = element.current;
    const text = mediaErrorText(el?.error?.code);
    if (media?.type === "video" && !fallback && media.audio_path) {
      console.warn("[PreviewPane]", text);
      toast.warning("视频无法直接解码，已切换为音频播放");
      setFallback(true);
      return;
    }
    setFailure(text);
  };

  const lines: Segment[] = media?.segments?.length ? media.segments : project?.transcription?.segments ?? [];
  linesRef.current = media?.segments ?? [];
  const line = lineAt(lines, shownTime);
  const videoW = Number(media?.width) || element.current?.videoWidth || 0;
  const videoH = Number(media?.height) || element.current?.videoHeight || 0;
  const rect = playAudio ? { left: 0, top: 0, width: boxSize.w, height: boxSize.h } : fitRect(boxSize.w, boxSize.h, videoW && videoH ? videoW / videoH : 16 / 9);
  const scaler = styleScaler(playAudio ? "audio" : "video", rect.width, rect.height, videoW, videoH);

  if (!media) return <div className="player empty-box" />;
  const elementProps = {
    ref: element,
    src,
    preload: "auto",
    onLoadedMetadata: (e: React.SyntheticEvent<HTMLMediaElement>) => {
      const el = e.currentTarget;
      const duration = Number.isFinite(el.duration) ? el.duration : 0;
      // Where the project context opened the file, never past its end.
      const at = Math.min(Math.max(0, state.current.currentTime), duration);
      if (Math.abs(el.currentTime - at) > 0.001) {
        el.currentTime = at;
        ownSeek.current = at;
      }
      if (at !== state.current.currentTime) reportTime(at);
      setClock((c) => (c.src === src ? { ...c, ready: true, time: at, duration } : c));
      setDuration(duration);
    },
    onLoadedData: land,
    onSeeking: seeking,
    onSeeked: seeked,
    onTimeUpdate: tick,
    onEnded: () => setIsPlaying(false),
    onError,
  };
  return (
    <div className={switching ? "preview switching" : "preview"} aria-busy={switching || !ready || !landed || undefined}>
      <div ref={box} className="player preview-box">
        {src && !failure && (playAudio ? <audio key={src} {...elementProps} /> : <video key={src} {...elementProps} className={landed ? "preview-video" : "preview-video landing"} />)}
        {loadError && <div className="player-note">{loadError}</div>}
        {failure && (
          <div className="player-note">
            <div>视频加载失败</div>
            <div>{failure}</div>
            <div>文件: {media.name}</div>
            <button onClick={() => window.location.reload()}>重新加载</button>
          </div>
        )}
        {!failure && !loadError && !ready && (
          <div className="player-note">
            <div>正在加载媒体文件...</div>
            <div className="muted">加载中: {media.name || "请稍候"}</div>
          </div>
        )}
        {ready && fallback && (
          <div className="player-note">
            <div>当前视频无法直接解码</div>
            <div className="muted">已自动切换到提取音频播放</div>
            <div className="muted">{media.name}</div>
          </div>
        )}
        {ready && !fallback && media.type === "audio" && (
          <div className="player-note">
            <div>正在播放音频</div>
            <div className="muted">{media.name}</div>
          </div>
        )}
        {line && ready && (
          <div className="subtitle-overlay" style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }}>
            {/* A line the overlay cannot draw leaves the player playing; the next line draws again. */}
            <PanelBoundary name="SubtitleOverlay" resetKey={line}>
              <Overlay line={line} time={shownTime} styles={styles} scaler={scaler} bilingual={!!media.isBilingual} />
            </PanelBoundary>
          </div>
        )}
      </div>
      <div className="preview-controls">
        <button className="play-toggle" title={isPlaying ? "暂停" : "播放"} onClick={() => setIsPlaying((v) => !v)}>
          {isPlaying ? "❚❚" : "▶"}
        </button>
        <span className="preview-time">
          {ready ? `${clockText(shownTime)} / ${clockText(shown.duration)}` : "--:-- / --:--"}
        </span>
        <span className="header-middle" />
        <button className="fullscreen-toggle" onClick={() => void toggleFullscreen()}>
          {fullscreen ? "退出全屏" : "全屏播放"}
        </button>
      </div>
    </div>
  );
}

function textStyle(style: SubtitleStyle, scaler: Scaler): React.CSSProperties {
  const stroke = scaler.stroke(style.strokeWidth ?? 0);
  const strokeColor = style.strokeColor || "#000000";
  const glow = Math.max(1, stroke);
  return {
    fontFamily: style.fontFamily,
    fontSize: scaler.font(style.fontSize ?? 45),
    color: style.color || "transparent",
    WebkitTextStroke: stroke > 0 ? `${stroke}px ${strokeColor}` : undefined,
    textShadow: stroke > 0 ? `0 0 ${glow}px ${strokeColor}` : undefined,
    paintOrder: "stroke fill",
  };
}

function Overlay({ line, time, styles, scaler, bilingual }: { line: Segment; time: number; styles: Styles; scaler: Scaler; bilingual: boolean }) {
  failOnTestLine(line.text, "SubtitleOverlay");
  const bottom = scaler.offset(styles.vice?.bottomOffset ?? styles.main?.bottomOffset ?? 0);
  const parts = String(line.text ?? "").split("\n");
  if (bilingual && parts.length === 2) {
    return (
      <div className="overlay-text" style={{ bottom }}>
        <div style={{ ...textStyle(styles.main, scaler), marginBottom: scaler.offset(styles.main.lineGap ?? 0) }}>{parts[0]}</div>
        <div style={textStyle(styles.vice, scaler)}>{parts[1]}</div>
      </div>
    );
  }
  const words = wordsOf(line);
  const byWord = wordsSpellText(words, line.text);
  const active = byWord ? currentWord(words, time) : -1;
  return (
    <div className="overlay-text" style={{ bottom }}>
      <div className="overlay-line" style={textStyle(styles.main, scaler)}>
        {byWord
          ? words.map((w, i) => (
              <span key={i} style={i === active ? { background: "rgba(255, 255, 0, 0.3)" } : undefined}>
                {i > 0 && /^[A-Za-z]/.test(wordText(w)) ? " " : ""}
                {wordText(w)}
              </span>
            ))
          : String(line.text ?? "")}
      </div>
    </div>
  );
}
