"""Population-based training with the tracker in a shared store: one worker
process per member, as one job per member on a batch cluster would be.

Each member trains a toy model (a weight vector fitted to noisy data by
gradient descent) with two hyper-parameters, its learning rate and its
weight decay, and is judged on two objectives: the validation loss and the
weights' norm (a stand-in for the model's size), both minimised; weight
decay trades one for the other.  After every few steps a worker saves a
checkpoint, reports to the store and asks what to do; on "replace" it loads
the source's checkpoint and perturbs the copied hyper-parameters.

    python examples/stored_pbt.py                     # a store in a temporary folder
    python examples/stored_pbt.py --store sqlite:///pbt.db
    kestrovane-pbt show sqlite:///pbt.db --plot fronts.png   # afterwards

With PostgreSQL (pip install 'kestrovane[postgres]') the workers may run
on several hosts: --store postgresql://user:password@host/database.
"""

from __future__ import annotations

import argparse
import multiprocessing
import tempfile
from pathlib import Path

import numpy as np

from kestrovane.storage import StoredPopulation
from kestrovane.storage.show import table

DIM = 8
WORKERS = 4
EVERY = 5  # steps between reports


def data(seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(64, DIM))
    return x, x @ np.linspace(1.0, -1.0, DIM) + rng.normal(scale=0.5, size=64)


def work(store: str, checkpoints: str, name: str, steps: int, seed: int) -> list[str]:
    """One member's training job: its lines of output."""
    pop = StoredPopulation.open(store)
    rng = np.random.default_rng(seed)
    (x, y), (xv, yv) = data(0), data(1)
    lr, decay = 10 ** rng.uniform(-2.5, -0.5), 10 ** rng.uniform(-3, 0)
    w = np.zeros(DIM)
    folder, lines = Path(checkpoints), []
    for step in range(1, steps + 1):
        batch = rng.integers(0, len(x), size=16)
        grad = x[batch].T @ (x[batch] @ w - y[batch]) / len(batch) + decay * w
        w -= lr * grad
        if step % EVERY:
            continue
        np.savez(folder / f"{name}.tmp.npz", w=w, lr=lr, decay=decay)
        (folder / f"{name}.tmp.npz").replace(folder / f"{name}.npz")
        loss = float(np.mean((xv @ w - yv) ** 2))
        pop.report(name, {"loss": loss, "norm": float(np.linalg.norm(w))}, step=step)
        saved = {p.stem for p in folder.glob("*.npz") if ".tmp" not in p.name}
        decision = pop.decide(name, sources=saved)
        if decision.action == "replace":
            copied = np.load(folder / f"{decision.source}.npz")
            w = copied["w"].copy()
            lr = float(copied["lr"]) * rng.choice([0.8, 1.25])
            decay = float(copied["decay"]) * rng.choice([0.8, 1.25])
            lines.append(f"{name} step {step:3d}: loss {loss:.3f}, replaced by a copy of "
                         f"{decision.source} (lr {lr:.4f}, decay {decay:.4f})")
        else:
            lines.append(f"{name} step {step:3d}: loss {loss:.3f}, continues"
                         + (" (others may copy it)" if decision.upper else ""))
    pop.close()
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", help="store URL (default: a temporary SQLite file)")
    parser.add_argument("--steps", type=int, default=60)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        store = args.store or f"sqlite:///{Path(tmp) / 'pbt.db'}"
        pop = StoredPopulation[str](store, ["loss", "norm"], window=4, percentile=0.25,
                                    seed=1)
        jobs = [(store, tmp, f"m{i}", args.steps, 100 + i) for i in range(WORKERS)]
        with multiprocessing.get_context("spawn").Pool(WORKERS) as pool:
            for lines in pool.starmap(work, jobs):
                print("\n".join(lines))
        print()
        print(table(pop, pop.history()), end="")


if __name__ == "__main__":
    main()
