"""Training data: points on a noisy straight line."""

import random
from dataclasses import dataclass


@dataclass(frozen=True)
class Dataset:
    xs: tuple[float, ...]
    ys: tuple[float, ...]

    def __len__(self) -> int:
        return len(self.xs)


def make_line(n: int = 50, slope: float = 2.0, intercept: float = -1.0, noise: float = 0.1,
              seed: int = 7) -> Dataset:
    """`n` points of y = slope * x + intercept with Gaussian noise."""
    rng = random.Random(seed)
    xs = tuple(rng.uniform(-1.0, 1.0) for _ in range(n))
    ys = tuple(slope * x + intercept + rng.gauss(0.0, noise) for x in xs)
    return Dataset(xs, ys)
