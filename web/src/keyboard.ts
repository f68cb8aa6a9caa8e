// The page's own shortcuts: Ctrl+S saves, Ctrl+P opens a file by name, F5
// runs and Shift+F5 stops. Keys the editor handled already are left alone.
export interface Shortcuts {
  save: () => void;
  quickOpen: () => void;
  run: () => void;
  stop: () => void;
}

export function listenForShortcuts(target: Document, act: Shortcuts): void {
  target.addEventListener("keydown", (e) => {
    if (e.defaultPrevented) return; // the editor handled it (its own Ctrl+S)
    const mod = e.ctrlKey || e.metaKey;
    if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s") {
      e.preventDefault();
      act.save();
    } else if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "p") {
      e.preventDefault();
      act.quickOpen();
    } else if (e.key === "F5" && !mod) {
      e.preventDefault();
      if (e.shiftKey) act.stop();
      else act.run();
    }
  });
}
