// Test builds can name one line text that makes every component drawing it
// fail, so a window test can show that the page outlives a panel that throws,
// and another that makes the editor fail once when that line is selected, so
// a window test can show what a retry brings back. The shipped program never
// sets them and the checks do nothing there.

import { useState } from "react";
import { pageConfig } from "../bridge";

export function failOnTestLine(text: unknown, where: string) {
  const marker = pageConfig().testFaultText;
  if (marker && text === marker) throw new Error(`${where}: test fault on the line "${marker}"`);
}

let mounts = 0;
let failedMount: number | null = null;

/**
 * Called by the editor on every render with its selected line's text: the
 * editor as mounted when the test line is first selected fails on each of its
 * renders (React draws a failed tree once more before it gives up to the
 * boundary); the editor that the retry mounts anew draws.
 */
export function useEditorTestFault(selectedText: unknown) {
  const [mount] = useState(() => ++mounts);
  const marker = pageConfig().testEditorFaultText;
  if (!marker || selectedText !== marker) return;
  failedMount ??= mount;
  if (failedMount === mount) throw new Error(`SubtitleEditor: test fault on the line "${marker}"`);
}
