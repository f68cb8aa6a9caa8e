// Spending limits: the shown project's cost against its budget (beside its
// cost in the project header), and the month's total against the monthly
// budget (under the total cost in the sidebar). Each budget is set or cleared
// in a small form; the server refuses a generation at either limit.
import { api, projectUrl } from "./api";
import { $, errorText, formatCost, setStatus } from "./dom";

interface ProjectBudget {
  total_cost: number;
  budget: number | null;
}
interface Spending {
  month: string;
  month_total: number;
  monthly_budget: number | null;
}

// The text of a budget input: a number of dollars, or empty for none.
function readBudget(input: HTMLInputElement): number | null | undefined {
  const text = input.value.trim();
  if (!text) return null;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? n : undefined;
}

export class BudgetView {
  private project: string | null = null;
  private seq = 0;

  constructor() {
    this.form("project-budget-form", "project-budget-input", "project-budget-clear", "project-budget-status", (value) => {
      const project = this.project;
      if (!project) return Promise.resolve();
      return api<ProjectBudget>("POST", projectUrl(project, "/budget"), { budget: value }).then((b) => {
        if (project === this.project) this.renderProject(b);
      });
    });
    this.form("month-budget-form", "month-budget-input", "month-budget-clear", "month-budget-status", (value) =>
      api<Spending>("POST", "/api/spending", { monthly_budget: value }).then((s) => this.renderMonth(s)),
    );
  }

  private form(formId: string, inputId: string, clearId: string, statusId: string, send: (value: number | null) => Promise<void>): void {
    const input = $(inputId) as HTMLInputElement;
    const status = $(statusId);
    const submit = async (value: number | null) => {
      try {
        await send(value);
        setStatus(status, value === null ? "✅ No budget" : "✅ Budget set", "ok");
        input.removeAttribute("aria-invalid");
      } catch (e) {
        setStatus(status, "❌ " + errorText(e), "error");
      }
    };
    $(formId).addEventListener("submit", (e) => {
      e.preventDefault();
      const value = readBudget(input);
      if (value === undefined) {
        input.setAttribute("aria-invalid", "true");
        setStatus(status, "❌ A budget is a number of US dollars of at least 0; leave it empty for none.", "error");
        return;
      }
      void submit(value);
    });
    $(clearId).addEventListener("click", () => {
      input.value = "";
      void submit(null);
    });
  }

  async show(project: string | null): Promise<void> {
    if (project !== this.project) {
      this.project = project;
      for (const id of ["project-budget-status", "month-budget-status"]) setStatus($(id), "");
      ($("project-budget-input") as HTMLInputElement).value = "";
      $("project-budget").textContent = "";
    }
    await this.refresh();
  }

  async refresh(): Promise<void> {
    const project = this.project;
    const seq = ++this.seq;
    try {
      const [b, s] = await Promise.all([
        project ? api<ProjectBudget>("GET", projectUrl(project, "/budget")) : Promise.resolve(null),
        api<Spending>("GET", "/api/spending"),
      ]);
      if (seq !== this.seq) return;
      if (b && project === this.project) this.renderProject(b);
      this.renderMonth(s);
    } catch {
      // The next refresh tries again; a deleted project simply has none.
    }
  }

  private renderProject(b: ProjectBudget): void {
    const el = $("project-budget");
    const input = $("project-budget-input") as HTMLInputElement;
    if (document.activeElement !== input) input.value = b.budget === null ? "" : String(b.budget);
    el.textContent = b.budget === null ? "no budget" : `of ${formatCost(b.budget)} budget`;
    el.dataset.kind = b.budget !== null && b.total_cost >= b.budget ? "over" : "";
  }

  private renderMonth(s: Spending): void {
    const input = $("month-budget-input") as HTMLInputElement;
    if (document.activeElement !== input) input.value = s.monthly_budget === null ? "" : String(s.monthly_budget);
    $("month-label").textContent = `Spent in ${s.month}`;
    const el = $("month-total");
    el.textContent = formatCost(s.month_total) + (s.monthly_budget === null ? "" : ` of ${formatCost(s.monthly_budget)}`);
    el.dataset.kind = s.monthly_budget !== null && s.month_total >= s.monthly_budget ? "over" : "";
  }
}
