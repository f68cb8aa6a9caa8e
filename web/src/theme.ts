// The light or dark theme: the system's, unless the switch in the header
// chose one (kept in local storage). Whoever shows colours of their own (the
// output panel's terminal) is told of each change.
const THEME_KEY = "vintrel-theme";

export class Theme {
  private readonly systemDark = window.matchMedia("(prefers-color-scheme: dark)");
  private readonly listeners: ((dark: boolean) => void)[] = [];

  constructor(private readonly toggle: HTMLElement) {
    this.systemDark.addEventListener("change", () => this.apply());
    toggle.addEventListener("click", () => {
      localStorage.setItem(THEME_KEY, this.dark ? "light" : "dark");
      this.apply();
    });
  }

  get dark(): boolean {
    const chosen = localStorage.getItem(THEME_KEY);
    return chosen ? chosen === "dark" : this.systemDark.matches;
  }

  onChange(listener: (dark: boolean) => void): void {
    this.listeners.push(listener);
  }

  apply(): void {
    const dark = this.dark;
    document.documentElement.dataset.theme = dark ? "dark" : "light";
    this.toggle.setAttribute("aria-checked", String(dark));
    for (const l of this.listeners) l(dark);
  }
}
