/* Preloaded into a test interpreter to stand in for its version query, the
   way an embedding host could: Py_GetVersion returns $TARNIVOLE_FAKE_VERSION. */
#include <stdlib.h>

const char *Py_GetVersion(void)
{
    const char *version = getenv("TARNIVOLE_FAKE_VERSION");
    return version ? version : "3.10.0";
}
