// Cut points: spans of the source the user marked for removal. Playback skips
// the enabled ones (the export takes them out of the timing: removeCutPoints).

import { enabledCuts } from "./subtitleExport";

// Playback reaches a cut slightly early: with the 0.17 s lead no frame of the
// cut part is heard before the jump.
const LEAD = 0.17;

/** Where playback at `t` continues: the end of the enabled cut it lies in, else none. */
export function cutPointJump(points: unknown[] | undefined, t: number): number | null {
  for (const c of enabledCuts(Array.isArray(points) ? points : []))
    if (t >= c.startTime - LEAD && t < c.endTime) return c.endTime;
  return null;
}
