import { useEffect, useState } from "react";

type Kind = "success" | "warning" | "error";
interface Toast {
  id: number;
  kind: Kind;
  text: string;
}

let next = 1;
const listeners = new Set<(t: Toast) => void>();

function show(kind: Kind, text: string) {
  const t = { id: next++, kind, text };
  listeners.forEach((fn) => fn(t));
}
export const toast = {
  success: (text: string) => show("success", text),
  warning: (text: string) => show("warning", text),
  error: (text: string) => show("error", text),
};

/** Short notices at the top centre. */
export function Toaster() {
  const [items, setItems] = useState<Toast[]>([]);
  useEffect(() => {
    const add = (t: Toast) => {
      setItems((list) => [...list, t]);
      setTimeout(() => setItems((list) => list.filter((x) => x.id !== t.id)), 3000);
    };
    listeners.add(add);
    return () => void listeners.delete(add);
  }, []);
  return (
    <div className="toaster">
      {items.map((t) => (
        <div key={t.id} className={`toast ${t.kind}`}>
          {t.text}
        </div>
      ))}
    </div>
  );
}
