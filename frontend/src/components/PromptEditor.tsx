// A stored prompt of one type and language, with its own save and reset.

import { useEffect, useState } from "react";
import { ConfigStore } from "../lib/stores";
import { Textarea } from "./fields";
import { toast } from "./Toaster";

export function PromptEditor({
  type,
  lang,
  defaultPrompt,
  label = "提示词",
  onChange,
}: {
  type: string;
  lang: string;
  defaultPrompt: string;
  label?: string;
  onChange?: (text: string) => void;
}) {
  const [text, setText] = useState(defaultPrompt);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let gone = false;
    setLoading(true);
    ConfigStore.getPromptEntry(type, lang, defaultPrompt)
      .then(
        (e) => !gone && setText(e.prompt),
        (e) => {
          console.error("加载提示词失败:", e);
          if (!gone) setText(defaultPrompt);
        },
      )
      .finally(() => !gone && setLoading(false));
    return () => {
      gone = true;
    };
  }, [type, lang, defaultPrompt]);

  const change = (v: string) => {
    setText(v);
    onChange?.(v);
  };

  return (
    <label className="prompt-editor">
      {label}
      <Textarea style={{ minHeight: 180 }} placeholder="请输入提示词" value={text} disabled={loading} onChange={(e) => change(e.target.value)} />
      <span className="row">
        <button
          onClick={() =>
            ConfigStore.savePromptEntry(type, lang, text, defaultPrompt).then(
              () => toast.success("提示词已保存"),
              () => toast.error("保存提示词失败"),
            )
          }
        >
          保存提示词
        </button>
        <button
          onClick={() =>
            ConfigStore.resetPromptEntry(type, lang, defaultPrompt).then(
              (e) => {
                change(e.prompt);
                toast.success("提示词已重置");
              },
              () => toast.error("重置提示词失败"),
            )
          }
        >
          重置
        </button>
      </span>
    </label>
  );
}
