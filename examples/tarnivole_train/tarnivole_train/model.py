"""A one-feature linear model and its training loop."""

from dataclasses import dataclass

from .data import Dataset


@dataclass
class LinearModel:
    weight: float = 0.0
    bias: float = 0.0

    def predict(self, x: float) -> float:
        return self.weight * x + self.bias


def mean_squared_error(model: LinearModel, data: Dataset) -> float:
    return sum((model.predict(x) - y) ** 2 for x, y in zip(data.xs, data.ys)) / len(data)


def train(model: LinearModel, data: Dataset, epochs: int = 200, learning_rate: float = 0.1) -> list[float]:
    """Full-batch gradient descent; returns the loss after each epoch."""
    losses: list[float] = []
    n = len(data)
    for _ in range(epochs):
        grad_w = grad_b = 0.0
        for x, y in zip(data.xs, data.ys):
            error = model.predict(x) - y
            grad_w += 2.0 * error * x / n
            grad_b += 2.0 * error / n
        model.weight -= learning_rate * grad_w
        model.bias -= learning_rate * grad_b
        losses.append(mean_squared_error(model, data))
    return losses
