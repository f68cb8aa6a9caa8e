"""A small desktop window on tkinter: type a task, add it to the list, remove it again."""
import os
import sys
import tkinter as tk
from tkinter import messagebox


def resource_path(relative):
    """A file beside this script, also inside a PyInstaller one-file build."""
    base = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(base, relative)


class App(tk.Tk):
    def __init__(self):
        super().__init__()
        self.title("My tasks")
        self.geometry("360x320")
        self.entry = tk.Entry(self)
        self.entry.pack(fill="x", padx=10, pady=(10, 4))
        self.entry.bind("<Return>", lambda _event: self.add())
        buttons = tk.Frame(self)
        buttons.pack(fill="x", padx=10)
        tk.Button(buttons, text="Add", command=self.add).pack(side="left")
        tk.Button(buttons, text="Remove selected", command=self.remove).pack(side="left", padx=6)
        self.items = tk.Listbox(self)
        self.items.pack(fill="both", expand=True, padx=10, pady=10)
        self.status = tk.Label(self, text="0 tasks", anchor="w")
        self.status.pack(fill="x", padx=10, pady=(0, 8))
        self.entry.focus_set()
        # Said once the window is on screen, so whoever started it can tell.
        self.after_idle(lambda: print("Window open", flush=True))

    def add(self):
        text = self.entry.get().strip()
        if not text:
            messagebox.showinfo("My tasks", "Type a task first.")
            return
        self.items.insert("end", text)
        self.entry.delete(0, "end")
        self.update_status()

    def remove(self):
        for index in reversed(self.items.curselection()):
            self.items.delete(index)
        self.update_status()

    def update_status(self):
        n = self.items.size()
        self.status.config(text=f"{n} task" + ("" if n == 1 else "s"))


if __name__ == "__main__":
    App().mainloop()
