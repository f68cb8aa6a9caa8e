// The project's earlier prompts, read from its chat_history.jsonl: the
// user's messages, newest first, each once. DOM-free.

export function earlierPrompts(content: string): string[] {
  const prompts: string[] = [];
  for (const line of content.split("\n")) {
    if (!line.trim()) continue;
    try {
      const entry = JSON.parse(line) as { role?: string; content?: string } | null;
      if (entry?.role === "user" && typeof entry.content === "string") prompts.unshift(entry.content);
    } catch {
      // A damaged line is skipped.
    }
  }
  return [...new Set(prompts)];
}

// A prompt as an entry of the list: its start, cut at 80 characters.
export function promptLabel(text: string): string {
  const label = text.length > 80 ? text.slice(0, 77) + "…" : text;
  return label || "(empty prompt)";
}

// Alt+Up goes to older prompts, Alt+Down back towards the empty box (-1).
export function stepPrompt(index: number, count: number, older: boolean): number {
  return Math.max(-1, Math.min(count - 1, index + (older ? 1 : -1)));
}
