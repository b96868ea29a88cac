import { useEffect } from "react";
import { dialog } from "../bridge";

/** Asks the native confirmation when `open` becomes true. */
export function useConfirm(
  open: boolean,
  { message, title, okLabel = "确认", cancelLabel = "取消", onConfirm, onCancel }: {
    message: string;
    title?: string;
    okLabel?: string;
    cancelLabel?: string;
    onConfirm: () => void;
    onCancel: () => void;
  },
) {
  useEffect(() => {
    if (!open) return;
    dialog.confirm(message, { title, okLabel, cancelLabel }).then(
      (ok) => (ok ? onConfirm() : onCancel()),
      (e) => {
        console.error("显示对话框失败:", e);
        onCancel();
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
}
