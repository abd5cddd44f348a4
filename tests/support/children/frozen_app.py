"""A small application that the frozen-application tests freeze. It imports
only the alias (so the freezer learns of tarnivole_train from nothing in this
file), checks that the alias offers the training package's names, and trains
through it."""

import sys

import tarnivole.ray as ray

package = sys.modules["tarnivole_train"]
offered = [name for name in package.__all__ if getattr(ray, name) is getattr(package, name)]
print("names:", " ".join(offered))
data = ray.make_line(n=50, slope=2.0, intercept=-1.0)
model = ray.LinearModel()
losses = ray.train(model, data, epochs=ray.DEFAULT_EPOCHS)
print(f"trained: y = {model.weight:.1f} x + {model.bias:.1f}, loss falls {losses[-1] < losses[0]}")
