// Which of a project's files a message means. DOM-free.

// The Python files that a new main.py could start: the project's own, not
// those of its environment. Paths come with forward slashes.
export function mainCandidates(paths: string[]): string[] {
  return paths
    .map((p) => p.replaceAll("\\", "/"))
    .filter((p) => p.endsWith(".py") && !p.startsWith(".venv/") && !p.includes("/site-packages/"));
}

// A traceback names a file by the path the program ran it from: the longest
// end of that path that is a file of the project (`has`), or "" when none is.
export function projectFileFor(path: string, has: (relative: string) => boolean): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  for (let i = 0; i < parts.length; i++) {
    const candidate = parts.slice(i).join("/");
    if (has(candidate)) return candidate;
  }
  return "";
}

// The file's own name, for saying that it is not one of the project's.
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}
