// Hot words typed by the user: the text parser, the filter of unsuitable
// words, and the batch add that merges the parsed entries into a language's list.

import { invoke } from "../bridge";
import type { HotWordEntry, HotWordItem } from "./config";

export interface HotWordEntryDraft {
  word: string;
  aliases: string[];
}

const CHINESE_STOP = new Set(
  ("是 有 要 会 能 可以 应该 需要 必须 想 觉得 认为 看到 看见 知道 了解 希望 喜欢 准备 开始 继续 停止 完成 处理 进行 实现 " +
    "支持 提供 使用 采用 选择 添加 删除 修改 更新 调整 优化 修复 检查 确认 提交 打开 关闭 进入 退出 安装 下载 上传 导入 导出 " +
    "保存 设置 编辑 创建 建立 生成 转换 翻译 识别 录制 播放 暂停 运行 点击 发生 出现 保持 减少 增加 提升 降低 变成 成为 这样 " +
    "那样 这个 那个 这些 那些 这里 那里 现在 已经 正在 马上 一起 非常 比较 特别 真的 确实 可能 一样 不同 重要 方便 麻烦 简单 " +
    "复杂 清楚 明白 直接 正常 没有 不是 不会 不要 不用 无法 如果 因为 所以 但是 然后 或者 并且 而且 以及 对于 关于 通过 根据 " +
    "为了 把 被 给 和 跟 与 及 在 从 向 对 于 啊 呀 吧 呢 嘛 哦 嗯 诶 就是 还有 没有了").split(" "),
);
const CHINESE_ENDINGS = ["地", "得", "着", "了", "过", "起来", "下去", "上去", "一下"];
const ENGLISH_STOP = new Set(
  ("a an the this that these those here there is am are was were be been being do does did done have has had can could " +
    "will would shall should may might must need needs needed want wants wanted like likes liked see sees saw seen know " +
    "knows knew known think thinks thought say says said tell tells told make makes made take takes took taken get gets " +
    "got gotten go goes went gone come comes came coming use uses used using add adds added adding remove removes removed " +
    "removing delete deletes deleted deleting edit edits edited editing update updates updated updating create creates " +
    "created creating generate generates generated generating convert converts converted converting translate translates " +
    "translated translating play plays played playing pause pauses paused pausing run runs ran running open opens opened " +
    "opening close closes closed closing start starts started starting stop stops stopped stopping continue continues " +
    "continued continuing support supports supported supporting provide provides provided providing important different " +
    "same simple complex clear direct normal really very quite maybe probably already now then also just still if because " +
    "so but and or with without for from to of in on at by about into through after before between during as not no yes").split(" "),
);

/** Lines trimmed, blank ones dropped. */
export function cleanLines(text: string): string[] {
  return text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
}

function mergeEntry(out: HotWordEntryDraft[], entry: HotWordEntryDraft) {
  if (!entry.word) return;
  const hit = out.find((e) => e.word === entry.word);
  if (!hit) return void out.push({ word: entry.word, aliases: [...new Set(entry.aliases)] });
  for (const a of entry.aliases) if (!hit.aliases.includes(a)) hit.aliases.push(a);
}

/**
 * "word=alias,alias" lines first; then each run of lines without "=" is one
 * entry whose first line is the word and the rest its aliases.
 */
export function parseHotWordLines(lines: string[]): HotWordEntryDraft[] {
  const out: HotWordEntryDraft[] = [];
  for (const line of lines) {
    const at = line.indexOf("=");
    if (at < 0) continue;
    const aliases = line.slice(at + 1).split(/[,\n，]/).map((a) => a.trim()).filter(Boolean);
    mergeEntry(out, { word: line.slice(0, at).trim(), aliases });
  }
  let run: string[] = [];
  const endRun = () => {
    if (run.length) mergeEntry(out, { word: run[0], aliases: run.slice(1) });
    run = [];
  };
  for (const line of lines) {
    if (line.includes("=")) endRun();
    else run.push(line);
  }
  endRun();
  return out;
}

const isCjk = (ch: string) => ch >= "\u4e00" && ch <= "\u9fff";

/** Whether a word is worth keeping as a hot word (names and terms, not common words). */
export function isSuitableHotWord(word: string): boolean {
  const chars = [...word];
  if (chars.some(isCjk)) {
    if (chars.some((c) => !isCjk(c))) return true; // mixed: 5G网络, GPU加速
    if (chars.length === 1 || CHINESE_STOP.has(word)) return false;
    return !CHINESE_ENDINGS.some((e) => word.endsWith(e));
  }
  const rest = word.replace(/['’‘.\-]/g, "").toLowerCase();
  if (!rest || [...rest].length <= 1 || ENGLISH_STOP.has(rest) || /^\d+$/.test(rest) || rest.endsWith("ly")) return false;
  return !((rest.endsWith("ing") || rest.endsWith("ed")) && [...rest].length > 4);
}

export function parseHotWordText(text: string): HotWordEntryDraft[] {
  return parseHotWordLines(cleanLines(text)).filter((e) => isSuitableHotWord(e.word));
}

export type HotWordBuilder = (word: string, aliases: string[]) => Promise<HotWordItem>;

const union = (a: string[], b: string[]) => [...new Set([...a, ...b])];

/**
 * Merges the words of `text` into `existing`: each kept entry's aliases join
 * those the word already has, the builder makes the item (pinyin, initials),
 * and the item replaces its namesake or is appended, in the order typed (the
 * same for every language). A builder failure is raised.
 */
export async function batchAddHotWords(
  text: string,
  existing: HotWordItem[],
  build: HotWordBuilder,
): Promise<HotWordItem[]> {
  const entries = parseHotWordText(text);
  if (!entries.length) return existing;
  const out = existing.map((i) => ({ ...i, aliases: [...(i.aliases ?? [])] }));
  for (const entry of entries) {
    const old = out.find((i) => i.word === entry.word);
    const aliases = union(old?.aliases ?? [], entry.aliases);
    const built = await build(entry.word, aliases);
    const at = out.findIndex((i) => i.word === built.word);
    if (at >= 0) out[at] = { ...built, aliases: union(out[at].aliases, built.aliases ?? []) };
    else out.push({ ...built, aliases: built.aliases ?? [] });
  }
  return out;
}

/** The core builds the item: the word's pinyin and initials with the aliases. */
export const buildHotWord: HotWordBuilder = (word, aliases) => invoke<HotWordItem>("add_hot_word_command", { word, aliases });

/** The hot-word list with one language's items replaced (an empty list keeps only the language). */
export function replaceLanguage(list: HotWordEntry[], lang: string, items: HotWordItem[]): HotWordEntry[] {
  const entry: HotWordEntry = items.length ? { lang, hot_words: items } : { lang };
  return list.some((e) => e.lang === lang) ? list.map((e) => (e.lang === lang ? entry : e)) : [...list, entry];
}

/** Whether the list already knows `from` as a wrong form of `to`. */
export function knowsReplacement(items: HotWordItem[], from: string, to: string): boolean {
  const f = from.trim();
  const t = to.trim();
  return items.some((i) => i.word === t && (i.aliases ?? []).includes(f));
}
