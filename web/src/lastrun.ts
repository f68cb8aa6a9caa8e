// The last run's output of a project shown again when the project is opened
// afresh (a running program's comes with the attach instead).
import { api, projectUrl } from "./api";
import type { PrintedKind } from "./channel";
import type { OutputPanel } from "./output";

const PRINTED_LABELS: [string, PrintedKind][] = [
  ["[TERM:OUT] ", "out"],
  ["[TERM:ERR] ", "err"],
  ["[TERM:IN] ", "in"],
];

export async function showLastRun(
  project: string,
  panel: OutputPanel,
  log: (text: string) => void,
  stillShown: () => boolean,
): Promise<void> {
  let last: { log: string; printed?: string[] };
  try {
    last = await api<{ log: string; printed?: string[] }>("GET", projectUrl(project, "/last_log"));
  } catch {
    return; // the output panel stays empty; "Full log" reports the error
  }
  const lines = last.log.replace(/\n$/, "");
  if (!lines || !stillShown()) return;
  log(`📜 The last run of ${project}:`);
  // A run with a terminal is shown as it printed (its kept end).
  if (!last.printed?.length) {
    panel.appendOutput(lines);
    return;
  }
  for (const m of last.printed) {
    const label = PRINTED_LABELS.find(([l]) => m.startsWith(l));
    if (label) panel.appendPrinted(m.slice(label[0].length), label[1]);
    else log(m);
  }
}
