// Tests only: the page's bridge over an in-memory core, one handler per command.
import { vi } from "vitest";

export type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

/** Puts the bridge in place; a command without a handler fails. Undone by vi.unstubAllGlobals. */
export function stubCore(handlers: Handlers) {
  vi.stubGlobal("window", {
    __QUORLE__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        const h = handlers[cmd];
        if (!h) throw new Error("unexpected " + cmd);
        return h(args);
      },
      listen: () => () => {},
    },
  });
}
