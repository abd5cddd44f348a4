"""A small training package: fit a straight line by gradient descent."""

from .data import Dataset, make_line
from .model import LinearModel, mean_squared_error, train

__all__ = ["Dataset", "make_line", "LinearModel", "mean_squared_error", "train", "DEFAULT_EPOCHS"]

DEFAULT_EPOCHS = 200
