// Text fields that handle the editing shortcuts themselves: the web view's own
// clipboard and undo are not dependable inside the program.

import { forwardRef, useEffect, useImperativeHandle, useRef, useState, type InputHTMLAttributes, type KeyboardEvent, type TextareaHTMLAttributes } from "react";
import { clipboard, platformName } from "../bridge";
import { commitNumber, emptyValueHistory, recordChange, redoValue, undoValue } from "../lib/fieldHistory";

type Editable = HTMLInputElement | HTMLTextAreaElement;

function setNativeValue(el: Editable, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

function selection(el: Editable): [number, number] {
  return [el.selectionStart ?? 0, el.selectionEnd ?? 0];
}

async function copyOrCut(el: Editable, cut: boolean, tag: string) {
  const [a, b] = selection(el);
  const whole = a === b;
  const text = whole ? el.value : el.value.slice(a, b);
  try {
    await clipboard.writeText(text);
  } catch (e) {
    console.error(`❌ [${tag}] 复制失败:`, e);
    return;
  }
  if (!cut) return;
  const next = whole ? "" : el.value.slice(0, a) + el.value.slice(b);
  setNativeValue(el, next);
  const caret = whole ? 0 : a;
  el.setSelectionRange(caret, caret);
}

async function paste(el: Editable, tag: string, fallback?: string) {
  let text: string | undefined;
  try {
    text = await clipboard.readText();
  } catch (e) {
    console.error(`❌ [${tag}] 快捷键粘贴失败:`, e);
    text = fallback;
  }
  if (!text) return;
  const [a, b] = selection(el);
  setNativeValue(el, el.value.slice(0, a) + text + el.value.slice(b));
  el.setSelectionRange(a + text.length, a + text.length);
}

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  enableClipboard?: boolean;
  /** Takes Ctrl/Cmd+Z from the field's own history (the subtitle rows undo the whole list). */
  onUndo?: () => void;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { enableClipboard = true, onUndo, onKeyDown, onChange, value, className, ...rest },
  ref,
) {
  const el = useRef<HTMLInputElement>(null);
  useImperativeHandle(ref, () => el.current!);
  const history = useRef(emptyValueHistory());
  const last = useRef(String(value ?? ""));
  const restoring = useRef(false);

  useEffect(() => {
    if (!restoring.current) last.current = String(value ?? "");
  }, [value]);

  const restore = (v: string) => {
    restoring.current = true;
    setNativeValue(el.current!, v);
    last.current = v;
    restoring.current = false;
  };

  const keyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const mod = e.metaKey || e.ctrlKey;
    const key = e.key.toLowerCase();
    const target = e.currentTarget;
    if (mod && key === "z" && onUndo && !e.shiftKey) {
      e.preventDefault();
      onUndo();
      return;
    }
    if (mod && key === "z") {
      e.preventDefault();
      const step = e.shiftKey ? redoValue(history.current, target.value) : undoValue(history.current, target.value);
      if (step) {
        history.current = step[0];
        restore(step[1]);
      }
      return;
    }
    if (mod && key === "a") {
      e.preventDefault();
      target.select();
      return;
    }
    if (enableClipboard && mod && (key === "c" || key === "x" || key === "v")) {
      e.preventDefault();
      if (key === "v") void paste(target, "Input");
      else void copyOrCut(target, key === "x", "Input");
      return;
    }
    onKeyDown?.(e);
  };

  return (
    <input
      ref={el}
      className={`field ${className ?? ""}`}
      value={value}
      onKeyDown={keyDown}
      onPaste={(e) => {
        if (!enableClipboard) return;
        e.preventDefault();
        void paste(e.currentTarget, "Input", e.clipboardData.getData("text"));
      }}
      onChange={(e) => {
        if (!restoring.current) history.current = recordChange(history.current, last.current, e.target.value);
        last.current = e.target.value;
        onChange?.(e);
      }}
      {...rest}
    />
  );
});

interface Entry {
  value: string;
  start: number;
  end: number;
}
const TEXTAREA_LIMIT = 100;

export interface TextareaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  enableClipboard?: boolean;
}

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaProps>(function Textarea(
  { enableClipboard = true, onKeyDown, onChange, value, className, ...rest },
  ref,
) {
  const el = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(ref, () => el.current!);
  const [state] = useState(() => ({ entries: [{ value: String(value ?? ""), start: 0, end: 0 }] as Entry[], pos: 0 }));
  const restoring = useRef(false);

  useEffect(() => {
    if (!restoring.current && String(value ?? "") !== state.entries[state.pos].value) {
      state.entries = [{ value: String(value ?? ""), start: 0, end: 0 }];
      state.pos = 0;
    }
  }, [value, state]);

  const record = (t: HTMLTextAreaElement) => {
    if (restoring.current) return;
    state.entries = [...state.entries.slice(0, state.pos + 1), { value: t.value, start: t.selectionStart, end: t.selectionEnd }];
    if (state.entries.length > TEXTAREA_LIMIT) state.entries.shift();
    state.pos = state.entries.length - 1;
  };

  const go = (to: number) => {
    const entry = state.entries[to];
    state.pos = to;
    restoring.current = true;
    setNativeValue(el.current!, entry.value);
    el.current!.setSelectionRange(entry.start, entry.end);
    restoring.current = false;
  };

  const keyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const mod = platformName() === "macos" ? e.metaKey : e.ctrlKey;
    const key = e.key.toLowerCase();
    if (mod && key === "z" && !e.shiftKey) {
      e.preventDefault();
      if (state.pos > 0) go(state.pos - 1);
      return;
    }
    if (mod && ((key === "z" && e.shiftKey) || key === "y")) {
      e.preventDefault();
      if (state.pos < state.entries.length - 1) go(state.pos + 1);
      return;
    }
    if (mod && key === "a") {
      e.preventDefault();
      e.currentTarget.select();
      return;
    }
    if (enableClipboard && mod && (key === "c" || key === "v")) {
      e.preventDefault();
      if (key === "v") void paste(e.currentTarget, "Textarea");
      else void copyOrCut(e.currentTarget, false, "Textarea");
      return;
    }
    onKeyDown?.(e);
  };

  return (
    <textarea
      ref={el}
      className={`field ${className ?? ""}`}
      value={value}
      onKeyDown={keyDown}
      onChange={(e) => {
        record(e.target);
        onChange?.(e);
      }}
      {...rest}
    />
  );
});

export function NumberInput({
  value,
  min,
  max,
  step = 1,
  disabled,
  onChange,
}: {
  value: number;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  onChange: (v: number) => void;
}) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const s = typeof step === "number" && Number.isFinite(step) ? step : 1;
  const commit = (t: string) => {
    const v = commitNumber(t, value, min, max);
    setText(String(v));
    if (v !== value) onChange(v);
  };
  return (
    <span className="number-input">
      <button disabled={disabled} onClick={() => commit(String(value - s))}>−</button>
      <input
        className="field"
        value={text}
        disabled={disabled}
        onChange={(e) => /^-?\d*\.?\d*$/.test(e.target.value) && setText(e.target.value)}
        onBlur={() => commit(text)}
        onKeyDown={(e) => e.key === "Enter" && commit(text)}
      />
      <button disabled={disabled} onClick={() => commit(String(value + s))}>+</button>
    </span>
  );
}
