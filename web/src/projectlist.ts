// The list of projects with their costs, the filter above it, and the costs
// in the header. Made anew from the projects on each render.
import type { ProjectEntry } from "./api";
import { $, formatCost, h } from "./dom";

export interface ProjectListHost {
  select: (name: string) => void;
  isRunning: (name: string) => boolean;
}

export class ProjectList {
  constructor(
    private readonly list: HTMLElement,
    private readonly filterBox: HTMLInputElement,
    private readonly host: ProjectListHost,
    private readonly source: () => { projects: ProjectEntry[]; current: string | null },
  ) {
    filterBox.addEventListener("input", () => this.render());
  }

  render(): void {
    const { projects, current } = this.source();
    const list = this.list;
    const filter = this.filterBox.value.trim().toLowerCase();
    // The focused entry is made anew below: the focus goes to its new button,
    // not to the page's body.
    const focused = list.contains(document.activeElement) ? (document.activeElement as HTMLElement).dataset.name : undefined;
    list.textContent = "";
    let total = 0;
    let shown = 0;
    for (const p of projects) {
      const cost = Number(p.cost);
      if (Number.isFinite(cost)) total += cost;
      if (filter && !p.name.toLowerCase().includes(filter)) continue;
      shown++;
      const b = h(
        "button",
        { type: "button", class: "project", data: { name: p.name } },
        h("span", { class: "name", text: p.name }),
        h("span", { class: "cost", text: formatCost(p.cost) }),
      );
      if (this.host.isRunning(p.name)) b.append(h("span", { class: "badge running", text: "running" }));
      if (p.name === current) b.setAttribute("aria-current", "true");
      b.addEventListener("click", () => this.host.select(p.name));
      list.append(h("li", {}, b));
      if (p.name === focused) b.focus();
    }
    $("no-projects").hidden = projects.length > 0;
    $("no-match").hidden = shown > 0 || projects.length === 0;
    $("total-cost").textContent = formatCost(total);
    const shownProject = projects.find((p) => p.name === current);
    $("project-cost").textContent = shownProject ? formatCost(shownProject.cost) : "";
  }
}
