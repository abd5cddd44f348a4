# Type stub of tarnivole.ray: it offers the public names of tarnivole_train,
# the very same objects, plus its own empty __test__ dict.
from tarnivole_train import *

__test__: dict[str, object]
