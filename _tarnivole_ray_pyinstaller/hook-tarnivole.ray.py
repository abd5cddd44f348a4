# PyInstaller's hook for tarnivole.ray: the compiled module imports
# tarnivole_train when it is imported, an import that no bytecode shows.
hiddenimports = ["tarnivole_train"]
