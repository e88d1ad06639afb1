// The task's plan: replaced by a decision's or set_plan's list, moved on by a step text.

import type { AgentRuntime } from "./runtime/AgentRuntime";
import type { PlanStep } from "./runtime/task";

export function applyPlan(rt: AgentRuntime, titles: readonly string[] | undefined, step: string | undefined): void {
  if (!rt.task) return;
  let plan = rt.task.plan;
  if (titles && titles.length > 0) {
    plan = titles.map((title, index): PlanStep => {
      const old = rt.task!.plan.find((s) => s.title === title);
      return old ? { ...old } : { id: `${index}-${title}`, title, status: index === 0 ? "active" : "pending" };
    });
    rt.patch({ plan });
    rt.log("plan", "План готов", titles.join(" → "));
    rt.event("stage_started", step ?? titles[0]);
  }
  if (step) {
    const lower = step.toLowerCase();
    const target = plan.findIndex((s) => lower.includes(s.title.toLowerCase()));
    if (target >= 0 && plan[target].status !== "active") {
      plan = plan.map((s, i) => (i === target ? { ...s, status: "active" } : s.status === "active" ? { ...s, status: "completed" } : s));
      rt.patch({ plan });
      rt.event("stage_started", plan[target].title);
    }
  }
  if (rt.task.status === "planning") rt.patch({ status: "running" });
}
