// The connection banner at the top of the page: what it says comes from
// bannerFor (state.ts); a word of success goes away by itself.
import type { Banner } from "./state";

export class BannerView {
  private timer = 0;

  constructor(private readonly element: HTMLElement) {}

  show(banner: Banner | null): void {
    if (!banner) return;
    const b = this.element;
    b.textContent = banner.text;
    b.dataset.kind = banner.kind;
    b.hidden = false;
    window.clearTimeout(this.timer);
    if (banner.kind === "ok") this.timer = window.setTimeout(() => (b.hidden = true), 4000);
  }
}
