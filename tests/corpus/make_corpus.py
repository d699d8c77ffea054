"""Rewrites the reference corpus. Run only for a deliberate change of results:
    PYTHONPATH=build/tests python3 tests/corpus/make_corpus.py
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_cases as cc  # noqa: E402
import _ferrowick as fw  # noqa: E402


def main():
    if not os.path.exists(cc.DATA):
        np.savez(cc.DATA, **cc.make_data())
    data = cc.load_data()
    out = os.path.join(cc.HERE, "expected")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name in cc.CASES:
            model, scores, contrib, neighbors = cc.run_case(fw, name, data, os.path.join(tmp, "m.fwk"), 1)
            with open(os.path.join(out, name + ".fwk"), "wb") as fh:
                fh.write(model)
            np.save(os.path.join(out, name + ".scores.npy"), scores)
            if contrib is not None:
                np.save(os.path.join(out, name + ".contrib.npy"), contrib)
            if neighbors is not None:
                np.save(os.path.join(out, name + ".neighbor_ids.npy"), neighbors[0])
                np.save(os.path.join(out, name + ".neighbor_weights.npy"), neighbors[1])
    print(f"{len(cc.CASES)} cases written to {out}")


if __name__ == "__main__":
    main()
