"""Tier-5 transformer against the same model written in PyTorch, measured side by side.

Runs the C++ benchmark (bench_icl: one training step at the default dimensions on an episode of
1024 rows, 768 of them context rows, with 10 and 50 columns, and single-row inference of 10,000 rows
against a cached context of 1024 rows), then the same model written as one normally writes it in
PyTorch: scaled dot-product attention with masks, autograd and AdamW for the step, and batched
inference over the context plus a batch of query rows at several batch sizes. PyTorch is needed for
this script only (pip install torch); the library never uses it.

Usage: python3 benchmarks/bench_icl.py [--bench build/tests/bench_icl] [--threads 8] [--repeats 5]
"""
import argparse
import math
import os
import re
import statistics
import subprocess
import sys
import time


def spread(times):
    times = sorted(times)
    return statistics.median(times), times[0], times[-1]


def torch_model(torch, n_cols, d=64, r=128, grid=3, icl=4, heads=4, queries=4, mult=2, classes=2,
                outputs=1):
    nn = torch.nn
    F = torch.nn.functional

    class Attention(nn.Module):
        def __init__(self, width):
            super().__init__()
            self.ln = nn.LayerNorm(width)
            self.q = nn.Linear(width, width, bias=False)
            self.k = nn.Linear(width, width, bias=False)
            self.v = nn.Linear(width, width, bias=False)
            self.o = nn.Linear(width, width, bias=False)

    class Ffn(nn.Module):
        def __init__(self, width):
            super().__init__()
            self.ln = nn.LayerNorm(width)
            self.w1 = nn.Linear(width, mult * width)
            self.w2 = nn.Linear(mult * width, width)

        def forward(self, x):
            return self.w2(F.gelu(self.w1(self.ln(x)), approximate="tanh"))

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.w_col = nn.Parameter(torch.randn(n_cols, d) / math.sqrt(d))
            self.b_col = nn.Parameter(torch.zeros(n_cols, d))
            self.u_miss = nn.Parameter(torch.zeros(d))
            self.fa = nn.ModuleList([Attention(d) for _ in range(grid)])
            self.sa = nn.ModuleList([Attention(d) for _ in range(grid)])
            self.gff = nn.ModuleList([Ffn(d) for _ in range(grid)])
            self.rc_ln = nn.LayerNorm(d)
            self.rc_u = nn.Parameter(torch.randn(queries, d) / math.sqrt(d))
            self.rc_wc = nn.Linear(d, d, bias=False)
            self.rc_wz = nn.Linear(queries * d, r)
            self.lb_wy = nn.Parameter(torch.randn(classes, r) / math.sqrt(r))
            self.lb_null = nn.Parameter(torch.zeros(r))
            self.at = nn.ModuleList([Attention(r) for _ in range(icl)])
            self.tff = nn.ModuleList([Ffn(r) for _ in range(icl)])
            self.hd_ln = nn.LayerNorm(r)
            self.hd = nn.Linear(r, outputs)

        def attend(self, a, x, groups_first, mask, p):
            # x: (..., tokens, width) with attention over the tokens axis.
            y = a.ln(x)
            h = heads
            q, k, v = a.q(y), a.k(y), a.v(y)
            shape = q.shape[:-1] + (h, q.shape[-1] // h)
            q, k, v = (t.reshape(shape).transpose(-2, -3) for t in (q, k, v))
            o = F.scaled_dot_product_attention(q, k, v, attn_mask=mask)
            o = o.transpose(-2, -3).reshape(x.shape)
            return F.dropout(a.o(o), p, self.training)

        def forward(self, x, missing, labels, n_ctx, p):
            n = x.shape[0]
            idx = torch.arange(n)
            mask = (idx[None, :] < n_ctx) | (idx[:, None] == idx[None, :])
            cells = x[..., None] * self.w_col + self.b_col + missing[..., None] * self.u_miss
            for i in range(grid):
                cells = cells + self.attend(self.fa[i], cells, True, None, p)
                t = cells.transpose(0, 1)  # columns first: attention over rows
                t = t + self.attend(self.sa[i], t, True, mask, p)
                cells = t.transpose(0, 1)
                cells = cells + F.dropout(self.gff[i](cells), p, self.training)
            y = self.rc_ln(cells)
            values = self.rc_wc(y)
            probs = torch.softmax(torch.einsum("nfd,cd->ncf", y, self.rc_u) / math.sqrt(d), -1)
            pooled = torch.einsum("ncf,nfd->ncd", probs, values).reshape(n, queries * d)
            rows = self.rc_wz(pooled)
            label_rows = torch.cat([self.lb_wy[labels[:n_ctx]],
                                    self.lb_null.expand(n - n_ctx, r)], 0)
            rows = rows + label_rows
            for i in range(icl):
                rows = rows + self.attend(self.at[i], rows, True, mask, p)
                rows = rows + F.dropout(self.tff[i](rows), p, self.training)
            return self.hd(self.hd_ln(rows))

    return Model()


def run_torch(threads, repeats):
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    results = {}
    for cols in (10, 50):
        model = torch_model(torch, cols)
        decay = [p for n, p in model.named_parameters()
                 if n.endswith((".q.weight", ".k.weight", ".v.weight", ".o.weight", "w1.weight",
                                "w2.weight", "rc_wc.weight", "rc_wz.weight", "hd.weight"))]
        ids = {id(p) for p in decay}
        rest = [p for p in model.parameters() if id(p) not in ids]
        opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01},
                                 {"params": rest, "weight_decay": 0.0}],
                                lr=3e-4, betas=(0.9, 0.95), eps=1e-8)
        n, n_ctx = 1024, 768
        x = torch.rand(n, cols) * 2 - 1
        missing = (torch.rand(n, cols) < 0.05).float()
        x = x * (1 - missing)
        labels = torch.randint(0, 2, (n,))
        model.train()

        def step():
            opt.zero_grad(set_to_none=True)
            out = model(x, missing, labels, n_ctx, 0.1)
            loss = torch.nn.functional.binary_cross_entropy_with_logits(
                out[n_ctx:, 0], labels[n_ctx:].float())
            loss.backward()
            opt.step()

        step()
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            step()
            times.append(time.perf_counter() - t0)
        results[("step", cols)] = spread(times)

        model.eval()
        ctx_x, ctx_m, ctx_y = x, missing, labels
        best = None
        for batch in (128, 512, 1024, 2048, 4096):
            qx = torch.rand(batch, cols) * 2 - 1
            qm = torch.zeros(batch, cols)
            xx = torch.cat([ctx_x, qx])
            mm = torch.cat([ctx_m, qm])
            yy = torch.cat([ctx_y, torch.zeros(batch, dtype=torch.long)])
            with torch.inference_mode():
                model(xx, mm, yy, 1024, 0.0)
                times = []
                for _ in range(max(2, repeats // 2)):
                    t0 = time.perf_counter()
                    model(xx, mm, yy, 1024, 0.0)
                    times.append(time.perf_counter() - t0)
            med, lo, hi = spread(times)
            rate = (batch / med, batch / hi, batch / lo, batch)
            results[("infer_batch", cols, batch)] = rate
            if best is None or rate[0] > best[0]:
                best = rate
        results[("infer", cols)] = best
    return results


def run_cpp(binary, threads, repeats):
    proc = subprocess.run([binary, str(threads), str(repeats)], capture_output=True, text=True,
                          check=True)
    sys.stdout.write(proc.stdout)
    results = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"RESULT (\w+) cols=(\d+) (.*)", line)
        if not m:
            continue
        fields = dict(kv.split("=") for kv in m.group(3).split())
        results[(m.group(1), int(m.group(2)))] = {k: float(v) for k, v in fields.items()}
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "tests", "bench_icl"))
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    cpp = run_cpp(args.bench, args.threads, args.repeats)
    pt = run_torch(args.threads, args.repeats)
    print()
    print(f"{args.threads} threads; median (fastest .. slowest) of {args.repeats} repeats")
    print(f"{'':28s} {'ferrowick':>28s} {'PyTorch':>28s} {'ratio':>7s}")
    for cols in (10, 50):
        c = cpp[("step", cols)]
        med, lo, hi = pt[("step", cols)]
        print(f"{'train step, %d columns (ms)' % cols:28s} "
              f"{'%.0f (%.0f .. %.0f)' % (c['ms'], c['low'], c['high']):>28s} "
              f"{'%.0f (%.0f .. %.0f)' % (med * 1e3, lo * 1e3, hi * 1e3):>28s} "
              f"{med * 1e3 / c['ms']:7.2f}")
    for kind, label in (("infer", "rows/s, %d columns"), ("infer_block", "rows/s, %d col., 8 per call")):
        for cols in (10, 50):
            c = cpp[(kind, cols)]
            rate, lo, hi, batch = pt[("infer", cols)]
            print(f"{label % cols:28s} "
                  f"{'%.0f (%.0f .. %.0f)' % (c['rows_per_s'], c['low'], c['high']):>28s} "
                  f"{'%.0f (%.0f .. %.0f) b%d' % (rate, lo, hi, batch):>28s} "
                  f"{c['rows_per_s'] / rate:7.2f}")
    for cols in (10, 50):
        c = cpp[("step", cols)]
        print(f"step {cols} columns: {c['gflops']:.0f} GFLOP/s overall, dense products "
              f"{c['dense_gflops']:.0f} GFLOP/s = {100 * c['dense_gflops'] / c['ceiling']:.0f} % of "
              f"the {c['ceiling']:.0f} GFLOP/s separate multiply-add ceiling")


if __name__ == "__main__":
    main()
