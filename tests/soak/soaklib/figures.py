"""The run's figures: operations by kind and outcome, their times, faults,
audits and violations."""

from collections import defaultdict


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class Figures:
    def __init__(self):
        self.ops = defaultdict(lambda: defaultdict(int))  # "op kind" -> outcome -> n
        self.times = defaultdict(list)                    # op -> seconds
        self.fault_times = defaultdict(list)              # op -> seconds, overlapping a fault
        self.reads_during = 0

    def record(self, op, kind, outcome, seconds, during_fault):
        self.ops[f"{op} {kind}"][outcome] += 1
        self.times[op].append(seconds)
        if during_fault:
            self.fault_times[op].append(seconds)

    def report(self, header, faults, auditor, violations):
        lines = [header, "operations (op kind: outcome count):"]
        total = 0
        for key in sorted(self.ops):
            outcomes = self.ops[key]
            total += sum(outcomes.values())
            lines.append(f"  {key:12} " + ", ".join(f"{o} {n}" for o, n in sorted(outcomes.items())))
        lines.append(f"  total {total}")
        lines.append("faults: " + ", ".join(f"{k} {n}" for k, n in faults.counts.items()) +
                     f" (total {sum(faults.counts.values())})")
        lines.append(f"audits {auditor.audits}, reads {auditor.reads} "
                     f"(of which {self.reads_during} during the calls), "
                     f"violations {len(violations)}")
        lines.append("time per call in ms: p50 / p99 over all calls (n); over the calls that "
                     "overlapped a fault (n):")
        for op in sorted(self.times):
            a, f = self.times[op], self.fault_times[op]
            lines.append(f"  {op:6} {percentile(a, 50) * 1e3:7.1f} / {percentile(a, 99) * 1e3:7.1f}"
                         f" ({len(a)});  {percentile(f, 50) * 1e3:7.1f} / "
                         f"{percentile(f, 99) * 1e3:7.1f} ({len(f)})")
        return "\n".join(lines)
