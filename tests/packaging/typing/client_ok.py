# Uses the training package's names through the alias; must type-check.
import tarnivole.ray as ray
from tarnivole.ray import LinearModel, train

data: ray.Dataset = ray.make_line(n=10)
model = LinearModel()
losses: list[float] = train(model, data, epochs=ray.DEFAULT_EPOCHS)
error: float = ray.mean_squared_error(model, data)
tests: dict[str, object] = ray.__test__
