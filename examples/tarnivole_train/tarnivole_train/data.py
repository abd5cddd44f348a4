"""Training data: points on a noisy straight line."""

import random
from dataclasses import dataclass


@dataclass(frozen=True)
class Dataset:
    xs: tuple
    ys: tuple

    def __len__(self):
        return len(self.xs)


def make_line(n=50, slope=2.0, intercept=-1.0, noise=0.1, seed=7):
    """`n` points of y = slope * x + intercept with Gaussian noise."""
    rng = random.Random(seed)
    xs = tuple(rng.uniform(-1.0, 1.0) for _ in range(n))
    ys = tuple(slope * x + intercept + rng.gauss(0.0, noise) for x in xs)
    return Dataset(xs, ys)
