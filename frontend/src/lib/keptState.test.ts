import { createElement, type Dispatch, type SetStateAction } from "react";
import { act, create, type ReactTestRenderer } from "react-test-renderer";
import { afterEach, describe, expect, it, vi } from "vitest";
import { KEPT_PROJECTS, forgetKept, keep, kept, renameKept, scopeOf, scopeOfProject, useKeptState } from "./keptState";
import { normalizeProject, type Project } from "./project";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("state kept for the session, per project and media file", () => {
  it("is found again in its own scope after a visit to others", () => {
    const a = "talk\n/media/a.wav";
    const b = "talk\n/media/b.wav";
    const c = "other\n/media/c.wav";
    keep(a, "history", [1, 2, 3]);
    keep(a, "search", "公园");
    // Another media file of the same project, and another project, start with nothing of it.
    expect(kept(b, "history")).toBeUndefined();
    keep(b, "search", "");
    expect(kept(c, "search")).toBeUndefined();
    keep(c, "search", "远方");
    expect(kept(a, "history")).toEqual([1, 2, 3]);
    expect(kept(a, "search")).toBe("公园");
    expect(kept(b, "search")).toBe("");
    expect(kept(c, "search")).toBe("远方");
  });

  it("keeps the last projects used, dropping the one used longest ago first", () => {
    const scope = (i: number) => scopeOf(`bound-${i}`, "/m.wav");
    for (let i = 0; i < KEPT_PROJECTS; ++i) keep(scope(i), "search", `s${i}`);
    keep(scope(0), "search", "s0 again"); // used again: now the newest
    keep(scope(KEPT_PROJECTS), "search", "one more");
    expect(kept(scope(1), "search")).toBeUndefined();
    expect(kept(scope(0), "search")).toBe("s0 again");
    for (let i = 2; i <= KEPT_PROJECTS; ++i) expect(kept(scope(i), "search")).toBeDefined();
  });

  it("is dropped with a deleted project and follows a renamed one", () => {
    keep(scopeOf("old", "/a.wav"), "search", "a");
    keep(scopeOf("old", "/b.wav"), "search", "b");
    keep(scopeOf("new", "/a.wav"), "search", "stale");
    renameKept("old", "new");
    expect(kept(scopeOf("old", "/a.wav"), "search")).toBeUndefined();
    expect(kept(scopeOf("new", "/a.wav"), "search")).toBe("a");
    expect(kept(scopeOf("new", "/b.wav"), "search")).toBe("b");
    forgetKept("new");
    expect(kept(scopeOf("new", "/a.wav"), "search")).toBeUndefined();
  });

  it("is found by the media file, whichever of its paths the project names", () => {
    // A video whose record names the video itself; opening its card names the extracted audio.
    const film = { id: "film", path: "/m/film.mp4", name: "film.mp4", type: "video", audio_path: "/p/movie/media/film.wav" };
    const clip = { id: "clip", path: "/m/clip.wav", name: "clip.wav", type: "audio" };
    const movie = (audio_path?: string): Project =>
      normalizeProject({ name: "movie", mediaFiles: [film, clip], ...(audio_path ? { audio_path } : {}) });
    const filmScope = scopeOfProject(movie("/m/film.mp4"));
    expect(scopeOfProject(movie("/p/movie/media/film.wav"))).toBe(filmScope);
    expect(scopeOfProject(movie("/m/clip.wav"))).not.toBe(filmScope);
    // A path no entry has is its own scope; no file is the project's empty one.
    expect(scopeOfProject(movie("/m/other.wav"))).toBe(scopeOf("movie", "/m/other.wav"));
    expect(scopeOfProject(movie())).toBe(scopeOf("movie", ""));
  });
});

// A panel holding a list in kept state; it fails to draw while `failOn` is in the list.
let failOn: number | null = null;
let setList: Dispatch<SetStateAction<number[]>> = () => {};
function Panel({ where }: { where: string }) {
  const [list, set] = useKeptState<number[]>(where, "list", () => []);
  setList = set;
  if (failOn !== null && list.includes(failOn)) throw new Error("draw failed");
  return createElement("span", null, list.join(","));
}

const shown = (r: ReactTestRenderer) => (r.toJSON() as { children?: string[] } | null)?.children?.join("") ?? "";
const mount = (where: string) => {
  let r!: ReactTestRenderer;
  act(() => void (r = create(createElement(Panel, { where }))));
  return r;
};

describe("useKeptState", () => {
  afterEach(() => {
    failOn = null;
    vi.restoreAllMocks();
  });

  it.each([
    ["a value", () => setList([1, 2, 3])],
    ["an update of the value before it", () => setList((l) => [...l, 2, 3])],
    ["two updates in one go", () => (setList((l) => [...l, 2]), setList((l) => [...l, 3]))],
  ])("keeps %s whose own render fails, for the panel drawn again", (_, update) => {
    const where = `p-${Math.random()}\n/m/a.wav`;
    mount(where);
    act(() => setList([1]));
    failOn = 3;
    vi.spyOn(console, "error").mockImplementation(() => {}); // React reports the failed render
    expect(() => act(update)).toThrow("draw failed");
    failOn = null;
    expect(shown(mount(where))).toBe("1,2,3");
  });

  it("shows another scope's own value, and the first one's again on the way back", () => {
    const [a, b] = ["film\n/m/film.mp4", "new\n"];
    const r = mount(a);
    act(() => setList([7]));
    act(() => r.update(createElement(Panel, { where: b })));
    expect(shown(r)).toBe("");
    expect(kept(b, "list")).toEqual([]);
    act(() => setList((l) => [...l, 1]));
    expect(shown(r)).toBe("1");
    expect(kept(b, "list")).toEqual([1]);
    act(() => r.update(createElement(Panel, { where: a })));
    expect(shown(r)).toBe("7");
    act(() => setList((l) => [...l, 8]));
    expect(kept(a, "list")).toEqual([7, 8]);
    expect(kept(b, "list")).toEqual([1]);
  });
});
