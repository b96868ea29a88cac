// "热词设置": the hot-word lists by language, on the settings dialog's copy.
// Words are added through the batch add, which asks the core for each item's
// pinyin; nothing is stored until the dialog saves.

import { useState } from "react";
import { errorText } from "../bridge";
import type { HotWordItem } from "../lib/config";
import { batchAddHotWords, buildHotWord } from "../lib/hotWords";
import { Input, Textarea } from "./fields";
import { toast } from "./Toaster";
import { Modal } from "./Modal";

export const HOT_WORD_LANGUAGES: [string, string][] = [
  ["zh", "中文"], ["en", "英文"], ["ja", "日文"], ["ko", "韩文"], ["fr", "法文"], ["de", "德文"], ["es", "西班牙语"],
  ["ru", "俄语"], ["pt", "葡萄牙语"], ["it", "意大利语"], ["th", "泰语"], ["vi", "越南语"], ["ar", "阿拉伯语"], ["hi", "印地语"],
];

const splitAliases = (text: string) => text.split(",").map((a) => a.trim()).filter(Boolean);

export function HotWordSettings({
  lang,
  setLang,
  itemsByLang,
  onItemsChange,
  onSave,
  onClose,
}: {
  lang: string;
  setLang: (lang: string) => void;
  itemsByLang: Record<string, HotWordItem[]>;
  onItemsChange: (lang: string, items: HotWordItem[]) => void;
  onSave: () => void;
  onClose: () => void;
}) {
  const items = itemsByLang[lang] ?? [];
  const [form, setForm] = useState<"single" | "batch" | null>(null);
  const [word, setWord] = useState("");
  const [aliases, setAliases] = useState("");
  const [batchText, setBatchText] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [editing, setEditing] = useState<{ index: number; text: string } | null>(null);
  const label = HOT_WORD_LANGUAGES.find(([code]) => code === lang)?.[1] ?? lang;

  const add = async (text: string, failure: string) => {
    setBusy(true);
    try {
      onItemsChange(lang, await batchAddHotWords(text, items, buildHotWord));
      return true;
    } catch (e) {
      if (failure === "批量添加热词失败: ") console.error("[HotWordSettings] Batch add failed:", e);
      toast.error(failure + errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const addOne = async () => {
    const w = word.trim();
    if (!w) return;
    const a = splitAliases(aliases.replace(/，/g, ","));
    if (await add(a.length ? `${w}=${a.join(",")}` : w, "添加热词失败: ")) {
      setWord("");
      setAliases("");
      setForm(null);
    }
  };

  const addBatch = async () => {
    if (!batchText.trim()) return;
    if (await add(batchText, "批量添加热词失败: ")) setBatchText("");
  };

  const commitAliases = () => {
    if (!editing) return;
    const next = items.map((it, i) => (i === editing.index ? { ...it, aliases: splitAliases(editing.text) } : it));
    setEditing(null);
    onItemsChange(lang, next);
  };

  return (
    <div className="hotword-settings settings-form">
      <label>
        语言
        <select className="field hotword-lang" value={lang} onChange={(e) => setLang(e.target.value)}>
          <option value="" disabled>选择语言</option>
          {HOT_WORD_LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>{name}</option>
          ))}
        </select>
        <span className="hint muted">不同语言可维护独立热词列表</span>
      </label>
      <div className="row space-between">
        <strong>热词列表</strong>
        <span className="row">
          <button className="add-hot-word" onClick={() => setForm(form === "single" ? null : "single")}>添加热词</button>
          <button className="batch-add-open" onClick={() => setForm(form === "batch" ? null : "batch")}>批量添加热词</button>
          <button className="clear-hot-words" disabled={!items.length} onClick={() => setConfirmClear(true)}>清空热词</button>
        </span>
      </div>
      {form === "single" && (
        <div className="hotword-form row">
          <Input className="hot-word-field" placeholder="热词" value={word} onChange={(e) => setWord(e.target.value)} />
          <Input className="hot-word-aliases" placeholder="错词，多个用逗号分隔" value={aliases} onChange={(e) => setAliases(e.target.value)} />
          <button className="confirm-add" disabled={busy} onClick={() => void addOne()}>{busy ? "添加中..." : "确认添加"}</button>
        </div>
      )}
      {form === "batch" && (
        <div className="hotword-form">
          <Textarea
            className="batch-hot-words"
            style={{ minHeight: 300, width: "100%" }}
            placeholder={"热词=错字 1,错字 2\n热词=错字 1,错字 2"}
            value={batchText}
            onChange={(e) => setBatchText(e.target.value)}
          />
          <button className="confirm-batch-add" disabled={busy} onClick={() => void addBatch()}>{busy ? "添加中..." : "确认添加"}</button>
        </div>
      )}
      {!items.length ? (
        <div className="empty">当前语言还没有热词</div>
      ) : (
        <div className="hotword-list" style={{ height: 320, overflow: "auto" }}>
          {items.map((it, i) => (
            <div key={`${it.word}-${i}`} className="hotword-row" data-word={it.word}>
              <span className="hotword-word">{it.word || "未设置热词"}</span>
              {editing?.index === i ? (
                <Input
                  autoFocus
                  placeholder="多个用逗号分隔"
                  value={editing.text}
                  onChange={(e) => setEditing({ index: i, text: e.target.value })}
                  onBlur={commitAliases}
                  onKeyDown={(e) => e.key === "Enter" && commitAliases()}
                />
              ) : (
                <span className="hotword-aliases" onClick={() => setEditing({ index: i, text: it.aliases.join(", ") })}>
                  {it.aliases.length ? it.aliases.join(", ") : "点击设置错词"}
                </span>
              )}
              <span className="hotword-pinyin muted">{it.pinyin || "未设置"}</span>
              <button className="delete-hot-word" title="删除热词" onClick={() => onItemsChange(lang, items.filter((_, j) => j !== i))}>
                ✕
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="dialog-buttons">
        <button className="primary save-settings" onClick={onSave}>保存设置</button>
        <button onClick={onClose}>关闭弹层</button>
      </div>
      {confirmClear && (
        <Modal onClick={() => setConfirmClear(false)} onClose={() => setConfirmClear(false)}>
          <div className="dialog clear-confirm" onClick={(e) => e.stopPropagation()}>
            <h3>清空热词</h3>
            <p>是否清空 {label} 语言下的所有热词</p>
            <div className="dialog-buttons">
              <button
                className="primary confirm-clear"
                onClick={() => {
                  setConfirmClear(false);
                  onItemsChange(lang, []);
                }}
              >
                确认清空
              </button>
              <button onClick={() => setConfirmClear(false)}>取消</button>
            </div>
          </div>
        </Modal>
      )}
    </div>
  );
}
