/* Preloaded into a test interpreter to stand in for its version query, the
   way an embedding host could: Py_GetVersion returns $TARNIVOLE_FAKE_VERSION.
   PyPy's library exports its C API under names of its own, PyPy... in place
   of Py... (PyPy_GetVersion), which its headers map the module's calls to. */
#include <stdlib.h>

const char *Py_GetVersion(void)
{
    const char *version = getenv("TARNIVOLE_FAKE_VERSION");
    return version ? version : "3.10.0";
}

const char *PyPy_GetVersion(void)
{
    return Py_GetVersion();
}
