// Local files as URLs the web view can load: the core serves the files the
// user opened on its loopback media route (WebKitGTK plays no media from a
// custom scheme), and the bridge knows that route's address.

import { pageConfig } from "../bridge";

interface MediaRoute {
  convertFileSrc?: (path: string) => string;
}

export function assetUrl(filePath: string): string {
  if (!filePath) throw new Error("empty path");
  const own = (window.__QUORLE__ as MediaRoute | undefined)?.convertFileSrc;
  if (typeof own === "function") return own(filePath);
  const base = (pageConfig() as { mediaBase?: string }).mediaBase;
  if (!base) throw new Error("media route unavailable");
  return base.replace(/\/?$/, "/") + encodeURIComponent(filePath);
}
