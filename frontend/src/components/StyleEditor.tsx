// The two subtitle styles above the player: upper (main) and lower (vice) line.

import { useEffect, useMemo, useRef, useState } from "react";
import { invoke, notify } from "../bridge";
import type { SubtitleStyle } from "../lib/config";
import { AppStore, ConfigStore } from "../lib/stores";
import { DEFAULT_FONTS, fontList } from "../lib/subtitleExport";
import { NumberInput } from "./fields";
import "../export.css";

export interface SubtitleStyles {
  main: SubtitleStyle;
  vice: SubtitleStyle;
}

/** Sent on the window whenever a style changes (detail: the two styles). */
export const STYLES_CHANGED_EVENT = "subtitle-styles-changed";

/** The stored styles, kept current while the style editor changes them. */
export function useSubtitleStyles(): SubtitleStyles | null {
  const [styles, setStyles] = useState<SubtitleStyles | null>(null);
  useEffect(() => {
    let live = true;
    ConfigStore.initializeSubtitleStyles().then((s) => live && setStyles(s));
    const onChange = (e: Event) => setStyles((e as CustomEvent<SubtitleStyles>).detail);
    window.addEventListener(STYLES_CHANGED_EVENT, onChange);
    return () => {
      live = false;
      window.removeEventListener(STYLES_CHANGED_EVENT, onChange);
    };
  }, []);
  return styles;
}

let fontsOnce: Promise<string[]> | null = null;
/** The installed families: the core's list, else the web view's, else the defaults. */
export function loadFonts(): Promise<string[]> {
  fontsOnce ??= (async () => {
    try {
      return fontList(await invoke<unknown[]>("get_system_fonts"));
    } catch (e) {
      console.warn("获取系统字体失败:", e);
    }
    try {
      const query = (window as unknown as { queryLocalFonts?: () => Promise<{ family: string }[]> }).queryLocalFonts;
      if (query) return fontList((await query()).map((f) => f.family));
    } catch (e) {
      console.warn("读取本地字体失败:", e);
    }
    return fontList([]);
  })();
  return fontsOnce;
}

export function FontPicker({ value, onChange }: { value: string; onChange: (family: string) => void }) {
  const [open, setOpen] = useState(false);
  const [fonts, setFonts] = useState<string[]>(DEFAULT_FONTS);
  const [query, setQuery] = useState("");
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (open) loadFonts().then(setFonts);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? fonts.filter((f) => f.toLowerCase().includes(q)) : fonts;
  }, [fonts, query]);
  return (
    <span className="font-picker" ref={box}>
      <button className="font-button" style={value ? { fontFamily: value } : undefined} onClick={() => setOpen((v) => !v)}>
        {value || "选择字体"}
      </button>
      {open && (
        <div className="font-list">
          <input className="field" placeholder="搜索字体" value={query} autoFocus onChange={(e) => setQuery(e.target.value)} />
          <div className="font-items">
            {shown.length === 0 ? (
              <div className="muted font-item">没有匹配的字体</div>
            ) : (
              shown.map((f) => (
                <div
                  key={f}
                  className={`font-item${f === value ? " current" : ""}`}
                  style={{ fontFamily: f }}
                  onClick={() => {
                    onChange(f);
                    setOpen(false);
                  }}
                >
                  <span className="check">{f === value ? "✓" : ""}</span>
                  {f}
                </div>
              ))
            )}
          </div>
        </div>
      )}
    </span>
  );
}

const STORE_KEY = { main: "main_subtitle_style", vice: "vice_subtitle_style" } as const;

function StyleRow({
  title,
  style,
  last,
  onChange,
}: {
  title: string;
  style: SubtitleStyle;
  last: "lineGap" | "bottomOffset";
  onChange: (patch: Partial<SubtitleStyle>) => void;
}) {
  return (
    <div className="style-row">
      <span className="style-title">{title}</span>
      <label>
        颜色
        <input type="color" value={style.color || "#ffffff"} onChange={(e) => onChange({ color: e.target.value })} />
      </label>
      <label>
        字体
        <FontPicker value={style.fontFamily} onChange={(fontFamily) => onChange({ fontFamily })} />
      </label>
      <label>
        字号
        <NumberInput value={style.fontSize} min={12} max={72} onChange={(fontSize) => onChange({ fontSize })} />
      </label>
      <label>
        边框颜色
        <input type="color" value={style.strokeColor || "#000000"} onChange={(e) => onChange({ strokeColor: e.target.value })} />
      </label>
      <label>
        边框
        <NumberInput value={style.strokeWidth} min={0} max={10} step={1} onChange={(strokeWidth) => onChange({ strokeWidth })} />
      </label>
      {last === "lineGap" ? (
        <label>
          距下行
          <NumberInput value={style.lineGap} min={0} max={300} onChange={(lineGap) => onChange({ lineGap })} />
        </label>
      ) : (
        <label>
          距底部（上下行字幕公共配置）
          <NumberInput value={style.bottomOffset} min={0} max={300} onChange={(bottomOffset) => onChange({ bottomOffset })} />
        </label>
      )}
    </div>
  );
}

export function StyleEditor() {
  const [styles, setStyles] = useState<SubtitleStyles | null>(null);
  useEffect(() => {
    ConfigStore.initializeSubtitleStyles().then(setStyles);
  }, []);
  if (!styles) return null;

  // Stored at once, and told to the preview.
  const change = (which: keyof SubtitleStyles, patch: Partial<SubtitleStyle>) => {
    const next = { ...styles, [which]: { ...styles[which], ...patch } };
    setStyles(next);
    void AppStore.set(STORE_KEY[which], next[which]);
    notify(STYLES_CHANGED_EVENT, next);
  };
  return (
    <div className="style-editor">
      <StyleRow title="上(主)字幕" style={styles.main} last="lineGap" onChange={(p) => change("main", p)} />
      <StyleRow title="下(副)字幕" style={styles.vice} last="bottomOffset" onChange={(p) => change("vice", p)} />
    </div>
  );
}
