// The C-level test binary. It includes the module's whole compilation unit,
// so the tests reach every internal routine and static, then the test files,
// which are compiled here rather than on their own for the same reason.
#include "../../../tarnivole/ray.cpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The statics as the loader left them, read before anything runs.
struct FreshState {
    bool module_null;
    bool version_zero;
    bool flag_zero;
    bool state_zero;
} fresh;

void snapshot_fresh_state()
{
    static const __pyx_mstatetype zero{};
    fresh.module_null = __pyx_m == nullptr;
    fresh.version_zero = __Pyx_cached_runtime_version == 0;
    fresh.flag_zero = __pyx_module_is_main_tarnivole__ray == 0;
    fresh.state_zero = std::memcmp(&__pyx_mstate_global_static, &zero, sizeof zero) == 0;
}

TEST(FreshState, EveryStaticStartsNullOrZero)
{
    EXPECT_TRUE(fresh.module_null);
    EXPECT_TRUE(fresh.version_zero);
    EXPECT_TRUE(fresh.flag_zero);
    EXPECT_TRUE(fresh.state_zero);
}

}  // namespace

#include "lifecycle_test.cpp"
#include "constants_test.cpp"
#include "import_test.cpp"
#include "traceback_test.cpp"
#include "alloc_sweep_test.cpp"
#include "host_test.cpp"
#include "harness_test.cpp"

int main(int argc, char **argv)
{
    snapshot_fresh_state();
    testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    int rc = RUN_ALL_TESTS();
    // No finalisation: the module state is process-wide by design.
    return rc;
}
