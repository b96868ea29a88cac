import { invoke } from "../bridge";
import { AppStore } from "./stores";
import { batchFailureText } from "./batch";

/** Reports an AI task's run to the core without waiting; a failure is ignored. */
export async function reportRun(taskType: string, start: Date, status: string, remark: string | null = null) {
  const end = new Date();
  const apiToken = await AppStore.getUserKey().catch(() => "");
  const iso = (d: Date) => {
    // Local clock with its offset, as the run log records it.
    const off = -d.getTimezoneOffset();
    const pad = (n: number) => String(Math.floor(Math.abs(n))).padStart(2, "0");
    const local = new Date(d.getTime() + off * 60000).toISOString().slice(0, 23);
    return `${local}${off >= 0 ? "+" : "-"}${pad(off / 60)}:${pad(off % 60)}`;
  };
  invoke("run_log", {
    taskType,
    startTime: iso(start),
    endTime: iso(end),
    durationMs: end.getTime() - start.getTime(),
    status,
    apiToken,
    remark,
  }).catch(() => {});
}

/**
 * Starts a batch through `start` and reports the run: "success" with the file
 * count, or "fail" with the failure's text, which is also shown. True when it started.
 */
export async function startBatchRun(taskType: string, failureLog: string, files: number, start: () => Promise<unknown>): Promise<boolean> {
  const began = new Date();
  try {
    await start();
    void reportRun(taskType, began, "success", `files=${files}`);
    return true;
  } catch (e) {
    console.error(failureLog, e);
    const text = batchFailureText(e);
    void reportRun(taskType, began, "fail", text);
    alert(text);
    return false;
  }
}
