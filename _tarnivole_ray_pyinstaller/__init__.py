"""Where PyInstaller finds the hook for tarnivole.ray.

PyInstaller learns an application's imports by reading its bytecode, and no
bytecode says that the compiled tarnivole.ray imports tarnivole_train when
it runs. The package's "pyinstaller40" entry point names get_hook_dirs, and
the hook in this folder declares that import. Nothing here imports
PyInstaller: the package does not depend on it. It is a package of its own,
named after the distribution, rather than a folder in the tarnivole
namespace, where another distribution's hook package could lie.
"""

import os


def get_hook_dirs() -> list[str]:
    return [os.path.dirname(__file__)]
