// Test builds can name one line text that makes every component drawing it
// fail, so a window test can show that the page outlives a panel that throws.
// The shipped program never sets it and the check does nothing there.

import { pageConfig } from "../bridge";

export function failOnTestLine(text: unknown, where: string) {
  const marker = pageConfig().testFaultText;
  if (marker && text === marker) throw new Error(`${where}: test fault on the line "${marker}"`);
}
