// The frame of the three batch dialogs: closing from the header, or by a click
// outside, goes through the dialog's own close (which keeps its settings).

import type { ReactNode } from "react";
import { Modal } from "./Modal";

export function BatchDialogFrame({ title, className, onClose, children }: { title: string; className: string; onClose: () => void; children: ReactNode }) {
  return (
    <Modal onClick={(e) => e.target === e.currentTarget && onClose()} onClose={onClose}>
      <div className={`dialog transcription-dialog ${className}`}>
        <h3>
          {title} <button className="dialog-close" onClick={onClose}>✕</button>
        </h3>
        {children}
      </div>
    </Modal>
  );
}
