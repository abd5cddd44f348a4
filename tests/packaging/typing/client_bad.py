# Misuses the alias; a type checker must report each marked line.
import tarnivole.ray as ray

ray.train("not a model", ray.make_line())  # error: arg-type
ray.make_line(n="ten")  # error: arg-type
ray.no_such_name  # error: attr-defined
epochs: str = ray.DEFAULT_EPOCHS  # error: assignment
