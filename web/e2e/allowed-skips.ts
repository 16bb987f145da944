// The only reasons a browser test may be skipped for: it waits for commands the program does
// not answer yet (the texts `waitingFor` in session.ts writes). Any other skip fails the run.
// The work that builds a command removes its reason here.
export const allowedSkipReasons: readonly string[] = [];
