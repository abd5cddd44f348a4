"""Demo: tarnivole.ray is an alias of tarnivole_train.

Shows where the alias was loaded from, that it offers the same names as the
training package (the same objects), uses one of them, and prints how long
the alias itself took to import next to the training package's own import.
"""

import time

start = time.perf_counter()
import tarnivole_train  # noqa: E402
after_package = time.perf_counter()
import zlib  # noqa: E402,F401  (the alias inflates its strings through it)
after_zlib = time.perf_counter()
import tarnivole.ray as ray  # noqa: E402
after_alias = time.perf_counter()

print("tarnivole.ray")
print(f"  loaded from  {ray.__file__}")
print(f"  __name__     {ray.__name__}")
print(f"  __package__  {ray.__package__}")
print(f"  __loader__   {type(ray.__loader__).__name__}")

names = tarnivole_train.__all__
same = [n for n in names if getattr(ray, n) is getattr(tarnivole_train, n)]
print(f"\nnames: {len(names)} exported by tarnivole_train, {len(same)} offered by the alias as the same objects")
for name in names[:3]:
    print(f"  ray.{name} is tarnivole_train.{name}: {getattr(ray, name) is getattr(tarnivole_train, name)}")

data = ray.make_line(n=50, slope=2.0, intercept=-1.0)
model = ray.LinearModel()
losses = ray.train(model, data, epochs=ray.DEFAULT_EPOCHS)
print(f"\ntrained through the alias: y = {model.weight:.2f} x + {model.bias:.2f} "
      f"(loss {losses[0]:.3f} -> {losses[-1]:.4f})")

print(f"\nimport time: tarnivole_train {1e3 * (after_package - start):.2f} ms, "
      f"tarnivole.ray (the alias itself) {1e3 * (after_alias - after_zlib):.3f} ms "
      f"(+ zlib, if nothing had loaded it yet, {1e3 * (after_zlib - after_package):.3f} ms)")
