// The page's side of the program's end (quit, restart, the window closed):
// the core asks for the pending edits and waits for the answer.

export interface PendingEditsAnswer {
  request: number;
  /** Why the edit is not on disk. */
  failure?: string;
  /** The user's choice once asked: end the program without the edit, or stay. */
  quit?: boolean;
}

/**
 * Saves the pending edits (`save` gives why that failed, or null) and answers
 * the core. A failed save asks the user whether to end the program anyway: the
 * core is told first, so that it holds the end while the question is open,
 * then the choice.
 */
export async function answerPendingEdits(
  request: number,
  save: () => Promise<string | null>,
  ask: (question: string) => boolean,
  answer: (a: PendingEditsAnswer) => Promise<unknown>,
): Promise<void> {
  const failure = await save();
  if (failure === null) {
    await answer({ request });
    return;
  }
  await answer({ request, failure });
  const quit = ask(`项目未保存：${failure}。仍要退出吗？`);
  await answer({ request, failure, quit });
}
