// A streamed generation's progress, as the server reports it while the reply
// arrives: "GENERATION_PROGRESS|{json}" (tokens received so far, estimated;
// the file the model is writing; milliseconds since the request and to the
// first token). Such lines are for the status beside Generate, never for the
// output panel.

export const PROGRESS_PREFIX = "GENERATION_PROGRESS|";

export interface GenerationProgress {
  tokens: number;
  file: string;
  elapsedMs: number;
  firstTokenMs: number | null;
}

export function parseProgress(text: string): GenerationProgress | null {
  if (!text.startsWith(PROGRESS_PREFIX)) return null;
  try {
    const p = JSON.parse(text.slice(PROGRESS_PREFIX.length)) as Record<string, unknown>;
    const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
    return {
      tokens: num(p.tokens) ?? 0,
      file: typeof p.file === "string" ? p.file.slice(0, 200) : "",
      elapsedMs: num(p.elapsed_ms) ?? 0,
      firstTokenMs: num(p.first_token_ms),
    };
  } catch {
    return null;
  }
}

// The label and the detail shown beside Generate for a progress report.
export function progressView(p: GenerationProgress): { label: string; detail: string } {
  if (p.firstTokenMs === null) return { label: "Waiting for the model's first token", detail: "" };
  const parts = [`about ${p.tokens.toLocaleString("en-US")} tokens`];
  if (p.file) parts.push(`writing ${p.file}`);
  parts.push(`first token after ${(p.firstTokenMs / 1000).toFixed(1)} s`);
  return { label: "Receiving the reply", detail: parts.join(" · ") };
}
