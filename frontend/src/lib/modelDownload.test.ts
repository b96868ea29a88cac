// The chunk loop against the real ranged file host (testing/file_host.h, run as
// quorle_file_host) over 127.0.0.1, writing real files.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CHUNK_SIZE, downloadFile, downloadWithAlignment, parseContentRange, type DownloadIo, type ModelEnv } from "./modelDownload";
import { ALIGNMENT_MODEL } from "./models";

// The page's type set has no node types: node's modules are loaded by name.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Any = any;
const load = (name: string): Promise<Any> => import(/* @vite-ignore */ name);
const proc = (globalThis as Any).process;

const MiB = 1024 * 1024;
// Limits for a machine under load: 12 MiB over loopback per case, not a speed check.
const LIMIT = 60_000;
const TOKEN = "tok-123";
const FILE = "model.gguf";
let nodeFs: Any, nodePath: Any, crypto: Any;
let host: Any;
let base = "";
let dir = "";
let content: Uint8Array;

function hostProgram(): string | null {
  const named = proc.env.QUORLE_FILE_HOST;
  if (named) return named;
  const built = nodePath.resolve(proc.cwd(), "../build/testing/quorle_file_host");
  return nodeFs.existsSync(built) ? built : null;
}

const sha = (bytes: Uint8Array) => crypto.createHash("sha256").update(bytes).digest("hex");

beforeAll(async () => {
  nodeFs = await load("node:fs");
  nodePath = await load("node:path");
  crypto = await load("node:crypto");
  const os = await load("node:os");
  const program = hostProgram();
  if (!program) throw new Error("quorle_file_host not built (set QUORLE_FILE_HOST or build it in ../build)");
  dir = nodeFs.mkdtempSync(nodePath.join(os.tmpdir(), "model-download-"));
  const served = nodePath.join(dir, "served");
  nodeFs.mkdirSync(served);
  // 12 MiB of seeded bytes: every byte in its place matters.
  content = new Uint8Array(12 * MiB);
  let x = 12345;
  for (let i = 0; i < content.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    content[i] = x >>> 24;
  }
  nodeFs.writeFileSync(nodePath.join(served, FILE), content);
  nodeFs.writeFileSync(nodePath.join(served, "empty.gguf"), new Uint8Array(0));
  const { spawn } = await load("node:child_process");
  host = spawn(program, [served, TOKEN], { stdio: ["pipe", "pipe", "inherit"] });
  base = await new Promise<string>((resolve, reject) => {
    let out = "";
    host.stdout.on("data", (d: Any) => {
      out += String(d);
      if (out.includes("\n")) resolve(out.trim());
    });
    host.on("exit", (code: number) => reject(new Error(`file host exited with ${code}`)));
  });
}, LIMIT);

afterAll(() => {
  host?.stdin.end();
  if (dir) nodeFs.rmSync(dir, { recursive: true, force: true });
});

// Real HTTP and real files; the waits are recorded instead of slept.
function realIo(waits: number[], overrides: Partial<DownloadIo<Uint8Array>> = {}): DownloadIo<Uint8Array> {
  return {
    async get(url, range, token) {
      const r = await fetch(url, { headers: { Range: range, Authorization: `Bearer ${token}` } });
      const body = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, contentRange: r.headers.get("Content-Range"), body, length: body.length };
    },
    fileSize: async (p) => (nodeFs.existsSync(p) ? nodeFs.statSync(p).size : null),
    write: async (p, body, append) => (append ? nodeFs.appendFileSync(p, body) : nodeFs.writeFileSync(p, body)),
    rename: async (a, b) => nodeFs.renameSync(a, b),
    sleep: async (ms) => void waits.push(ms),
    now: () => Date.now(),
    ...overrides,
  };
}

async function hits(): Promise<{ path: string; range: string; status: number; authorized: boolean }[]> {
  return (await fetch(`${base}/hits`)).json();
}

let case_ = 0;
async function run(mode: string, opts: { part?: Uint8Array; file?: string; io?: Partial<DownloadIo<Uint8Array>>; token?: string } = {}) {
  const dest = nodePath.join(dir, `case${++case_}`, FILE);
  nodeFs.mkdirSync(nodePath.dirname(dest));
  if (opts.part) nodeFs.writeFileSync(`${dest}.part`, opts.part);
  const before = (await hits()).length;
  const waits: number[] = [];
  const percents: number[] = [];
  let error: string | null = null;
  try {
    await downloadFile(
      { url: `${base}/${mode}/${opts.file ?? FILE}`, dest, token: opts.token ?? TOKEN, estimate: content.length, onProgress: (p) => percents.push(p.percent) },
      realIo(waits, opts.io),
    );
  } catch (e) {
    error = (e as Error).message;
  }
  const asked = (await hits()).slice(before);
  const file = nodeFs.existsSync(dest) ? new Uint8Array(nodeFs.readFileSync(dest)) : null;
  return { dest, error, waits, percents, ranges: asked.map((h) => h.range), statuses: asked.map((h) => h.status), sha: file && sha(file) };
}

const starts = (ranges: string[]) => ranges.map((r) => Number(/^bytes=(\d+)-/.exec(r)?.[1]));

describe("ranged model download", { timeout: LIMIT }, () => {
  it("fetches 5 MiB ranges and ends after the short last one", async () => {
    const r = await run("ok");
    expect(r.error).toBeNull();
    expect(r.ranges).toEqual(["bytes=0-5242879", "bytes=5242880-10485759", "bytes=10485760-15728639"]);
    expect(r.sha).toBe(sha(content));
    expect(r.percents).toEqual([41, 83, 100, 100]);
  });

  it("resumes a part file from its size", async () => {
    const r = await run("ok", { part: content.slice(0, 6 * MiB + 7) });
    expect(starts(r.ranges)).toEqual([6 * MiB + 7, 6 * MiB + 7 + CHUNK_SIZE]);
    expect(r.sha).toBe(sha(content));
  });

  it("takes a complete 12 MiB part file as done when the host answers 416", async () => {
    const r = await run("ok", { part: content });
    expect(r.ranges).toEqual(["bytes=12582912-17825791"]);
    expect(r.statuses).toEqual([416]);
    expect(r.error).toBeNull();
    expect(r.sha).toBe(sha(content));
  });

  it("rewrites the part file from byte 0 when the host ignores the range", async () => {
    const r = await run("ignore-range", { part: new Uint8Array(3 * MiB).fill(7) });
    expect(r.statuses).toEqual([200]);
    expect(r.sha).toBe(sha(content));
  });

  it("asks again for the rest after a short chunk", async () => {
    const r = await run("short-read");
    expect(starts(r.ranges)).toEqual([0, 3 * MiB, 6 * MiB, 9 * MiB]);
    expect(r.sha).toBe(sha(content));
  });

  it("waits 1 s, then 2 s, before the third attempt of a failing chunk", async () => {
    const r = await run("fail-twice");
    expect(r.waits).toEqual([1000, 2000]);
    expect(r.statuses.slice(0, 3)).toEqual([500, 500, 206]);
    expect(r.sha).toBe(sha(content));
  });

  it.each([
    ["a refused token", { token: "wrong" }, "Failed to download chunk after 3 attempts: HTTP 401"],
    ["a missing file", { file: "none.gguf" }, "Failed to download chunk after 3 attempts: HTTP 404"],
    ["an empty file", { file: "empty.gguf" }, "No data received"],
    ["a failed rename", { io: { rename: async () => Promise.reject(new Error("disk full")) } }, "disk full"],
  ] as const)("fails on %s and keeps no model file", async (_, opts, message) => {
    const r = await run("ok", opts);
    expect(r.error).toContain(message);
    expect(r.sha).toBeNull();
  });

  it("keeps the part file of a failed rename for the next attempt", async () => {
    const r = await run("ok", { io: { rename: async () => Promise.reject(new Error("disk full")) } });
    expect(r.error).toMatch(/^Failed to rename .*\.part: disk full$/);
    expect(sha(new Uint8Array(nodeFs.readFileSync(`${r.dest}.part`)))).toBe(sha(content));
  });
});

describe("answers that are not the asked chunk", () => {
  const reply = (status: number, contentRange: string | null, length = 10) => ({ status, contentRange, body: new Uint8Array(length), length });
  it.each([
    ["a 206 for another start", reply(206, "bytes 5-14/100"), "unexpected Content-Range"],
    ["a 206 without Content-Range", reply(206, null), "unexpected Content-Range"],
    ["a 206 longer than its range", reply(206, "bytes 0-4/100"), "chunk of 10 bytes"],
    ["a 416 that does not match the part file", reply(416, "bytes */50", 0), "HTTP 416"],
    ["a 204", reply(204, null, 0), "HTTP 204"],
  ])("%s is a failed attempt", async (_, answer, message) => {
    const waits: number[] = [];
    const io: DownloadIo<Uint8Array> = { ...realIo(waits), get: async () => answer, write: async () => {}, fileSize: async () => null };
    await expect(downloadFile({ url: "u", dest: "/nowhere/x", token: "t", estimate: 0 }, io)).rejects.toThrow(message);
    expect(waits).toEqual([1000, 2000]);
  });

  it.each([
    ["bytes 0-9/100", { start: 0, end: 9, total: 100 }],
    ["bytes */12582912", { start: null, end: null, total: 12582912 }],
    ["bytes 1-2/*", { start: 1, end: 2, total: null }],
    ["items 0-1/2", null],
  ])("reads Content-Range %s", (text, parsed) => expect(parseContentRange(text)).toEqual(parsed));
});

describe("model download", () => {
  it("downloads a transcription model, then the missing alignment model", async () => {
    const order: string[] = [];
    const env: ModelEnv<Uint8Array> = {
      io: { ...realIo([]), get: async (url) => (order.push(url), { status: 206, contentRange: "bytes 0-2/3", body: new Uint8Array(3), length: 3 }), write: async () => {}, rename: async () => {}, fileSize: async () => null },
      platform: "linux",
      fileHostBase: "https://files",
      modelDir: async () => "/m",
      listModels: async () => [],
      token: async () => "t",
      exists: async () => false,
      remove: async () => {},
      extractZip: async () => {},
    };
    let announced = 0;
    await downloadWithAlignment("cohere-transcribe-q8_0", env, async () => [], () => announced++);
    expect(order).toEqual(["https://files/model/cohere-transcribe-q8_0.gguf", `https://files/model/${ALIGNMENT_MODEL}.gguf`]);
    expect(announced).toBe(1);

    await expect(downloadWithAlignment("cohere-transcribe-q8_0", { ...env, token: async () => "" }, async () => [], () => {})).rejects.toThrow(
      "用户未登录，请先登录后再下载模型",
    );
  });
});
