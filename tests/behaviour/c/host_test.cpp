// The test binary as an embedding host of the real shared object: it loads
// it, sets the exported is-main flag and imports it, and starts a second
// interpreter. Each case runs in a forked child, because the shared object's
// state is process-wide and lasts until the process ends; the fork is
// bracketed by the interpreter's own fork hooks, which 3.13 requires.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// How a forked child ends: 0 when its check held, else where it stopped.
enum class ChildExit : int {
    passed = 0,
    check_false = 1,          // exit_with's expression was false
    exec_failed = 2,          // creating or executing the module failed
    no_temp_folder = 90,      // mkdtemp failed
    path_not_set = 91,        // the training package or sys.path could not be set up
    not_loaded = 92,          // dlopen of the shared object failed
    flag_not_zero = 93,       // the is-main flag is missing or not 0 before the import
    no_subinterpreter = 94,   // Py_NewInterpreter failed
    second_import_ran = 95,   // the second interpreter imported the module
    second_import_wrong = 96, // it failed, but not with the documented ImportError
    body_returned = 97,       // the child's body did not end the child
};

[[noreturn]] void child_exit(ChildExit how)
{
    _exit(static_cast<int>(how));
}

// The name of a child's exit status, for failure messages.
const char *exit_name(int status)
{
    constexpr std::array<std::pair<ChildExit, const char *>, 11> names = {{
        {ChildExit::passed, "passed"}, {ChildExit::check_false, "check_false"},
        {ChildExit::exec_failed, "exec_failed"}, {ChildExit::no_temp_folder, "no_temp_folder"},
        {ChildExit::path_not_set, "path_not_set"}, {ChildExit::not_loaded, "not_loaded"},
        {ChildExit::flag_not_zero, "flag_not_zero"}, {ChildExit::no_subinterpreter, "no_subinterpreter"},
        {ChildExit::second_import_ran, "second_import_ran"},
        {ChildExit::second_import_wrong, "second_import_wrong"}, {ChildExit::body_returned, "body_returned"},
    }};
    for (const auto &[how, name] : names) {
        if (static_cast<int>(how) == status)
            return name;
    }
    return status < 0 ? "killed by a signal" : "unexpected status";
}

// The folder that holds the training package of the child being run: a
// fresh one under $TMPDIR (else /tmp) per child, made and removed by the
// parent.
char package_folder[4096];

// Makes package_folder; false when it cannot.
bool make_package_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    int n = std::snprintf(package_folder, sizeof package_folder, "%s/tarnivole-host-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    return n > 0 && static_cast<size_t>(n) < sizeof package_folder && mkdtemp(package_folder) != nullptr;
}

// Removes package_folder and the one file a child writes there.
void remove_package_folder()
{
    std::string module = std::string(package_folder) + "/tarnivole_train.py";
    unlink(module.c_str());
    rmdir(package_folder);
}

// Writes a small training package into package_folder and puts that folder
// and the build tree (which holds tarnivole/ray*.so) first on sys.path; no
// bytecode is written there.
void prepare_import_path()
{
    std::string folder = package_folder;
    std::string code = std::string("import sys\n"
                                   "sys.dont_write_bytecode = True\n"
                                   "open('") + folder + "/tarnivole_train.py', 'w').write("
                                   "'__all__ = [\"answer\"]\\nanswer = 42\\n')\n"
                                   "sys.path[:0] = ['" + folder + "', '" RAY_BUILD_ROOT "']\n";
    if (PyRun_SimpleString(code.c_str()) != 0)
        child_exit(ChildExit::path_not_set);
}

// Runs `body` in a forked child, which must end with _exit; returns the
// child's exit status, or -signal when a signal ended it.
template <typename Body>
int run_in_child(Body body)
{
    if (!make_package_folder())
        return static_cast<int>(ChildExit::no_temp_folder);
    std::fflush(nullptr);
    PyOS_BeforeFork();
    pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        prepare_import_path();
        body();
        child_exit(ChildExit::body_returned);
    }
    PyOS_AfterFork_Parent();
    int status = 0;
    pid_t waited = pid < 0 ? -1 : waitpid(pid, &status, 0);
    remove_package_folder();
    if (waited != pid)
        return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs `body` in a child and expects it to pass; a failure names where the
// child stopped.
template <typename Body>
void expect_passes(Body body)
{
    int status = run_in_child(body);
    EXPECT_EQ(status, 0) << "the child ended with " << status << ": " << exit_name(status);
}

// Exits 0 when the Python expression is true, else prints it and exits 1.
[[noreturn]] void exit_with(const char *expr)
{
    PyObject *main = PyImport_AddModule("__main__");
    PyObject *globals = PyModule_GetDict(main);
    PyObject *r = PyRun_String(expr, Py_eval_input, globals, globals);
    if (r != Py_True) {
        if (!r)
            PyErr_Print();
        fprintf(stderr, "false: %s\n", expr);
        child_exit(ChildExit::check_false);
    }
    child_exit(ChildExit::passed);
}

TEST(Host, FlagSetBeforeImportRunsTheModuleAsMain)
{
    expect_passes([] {
            void *handle = dlopen(RAY_SO_PATH, RTLD_NOW | RTLD_LOCAL);
            if (!handle)
                child_exit(ChildExit::not_loaded);
            auto *flag = static_cast<int *>(dlsym(handle, "__pyx_module_is_main_tarnivole__ray"));
            if (!flag || *flag != 0)
                child_exit(ChildExit::flag_not_zero);
            *flag = 1;
            PyRun_SimpleString("import sys, importlib\nm = importlib.import_module('tarnivole.ray')\n");
            exit_with("m.__name__ == '__main__' and sys.modules['tarnivole.ray'] is m and m.answer == 42");
        });
}

TEST(Host, FlagUnsetKeepsTheName)
{
    expect_passes([] {
            PyRun_SimpleString("import sys, importlib\nm = importlib.import_module('tarnivole.ray')\n");
            exit_with("m.__name__ == 'tarnivole.ray' and sys.modules['tarnivole.ray'] is m and m.answer == 42");
        });
}

// The import where the module must be refused with the one-interpreter
// ImportError: it exits with second_import_ran where the import goes through,
// and fails where another error is raised.
static std::string refused_import()
{
    return "try:\n"
           "    import tarnivole.ray\n"
           "    raise SystemExit(" +
           std::to_string(static_cast<int>(ChildExit::second_import_ran)) +
           ")\n"
           "except ImportError as e:\n"
           "    assert str(e) == 'Interpreter change detected - this module can only be "
           "loaded into one interpreter per process.', str(e)\n";
}

TEST(Host, SecondInterpreterIsRefusedAfterSuccessInTheFirst)
{
    expect_passes([] {
            PyRun_SimpleString("import tarnivole.ray\n");
            PyThreadState *main_state = PyThreadState_Get();
            PyThreadState *sub = Py_NewInterpreter();
            if (!sub)
                child_exit(ChildExit::no_subinterpreter);
            prepare_import_path();
            if (PyRun_SimpleString(refused_import().c_str()) != 0)
                child_exit(ChildExit::second_import_wrong);
            Py_EndInterpreter(sub);
            PyThreadState_Swap(main_state);
            exit_with("__import__('tarnivole.ray').ray.answer == 42");
        });
}

// An embedding host that ends the interpreter and starts another imports
// the module again: the new main interpreter has the first one's ID, but
// the module, its globals and its strings are the first interpreter's, which
// ended. The import is refused as in a second interpreter, whether the first
// interpreter's import succeeded or failed, and the refusal touches nothing
// of the first interpreter's.
struct RestartCase {
    const char *title;
    const char *first;  // run in the first interpreter; it must end without an exception
};

class Restart : public testing::TestWithParam<RestartCase> {};

TEST_P(Restart, TheNextInterpreterIsRefused)
{
    const char *first = GetParam().first;
    expect_passes([first] {
            if (PyRun_SimpleString(first) != 0)
                child_exit(ChildExit::exec_failed);
            if (Py_FinalizeEx() < 0)
                child_exit(ChildExit::check_false);
            Py_Initialize();
            prepare_import_path();
            if (PyRun_SimpleString(refused_import().c_str()) != 0)
                child_exit(ChildExit::second_import_wrong);
            // Refused again, not half made.
            exit_with("__import__('sys').modules.get('tarnivole.ray') is None");
        });
}

INSTANTIATE_TEST_SUITE_P(
    Host, Restart,
    testing::Values(RestartCase{"after_success", "import tarnivole.ray\nassert tarnivole.ray.answer == 42\n"},
                    RestartCase{"after_failure",
                                "import sys\nsys.modules['tarnivole_train'] = None\n"
                                "try:\n    import tarnivole.ray\nexcept ImportError:\n    pass\n"
                                "else:\n    raise SystemExit(1)\n"},
                    RestartCase{"after_failure_past_the_strings",
                                "import sys, types\nbad = types.ModuleType('tarnivole_train')\n"
                                "bad.__all__ = ['missing']\nsys.modules['tarnivole_train'] = bad\n"
                                "try:\n    import tarnivole.ray\nexcept AttributeError:\n    pass\n"
                                "else:\n    raise SystemExit(1)\n"}),
    [](const testing::TestParamInfo<RestartCase> &info) { return std::string(info.param.title); });

// This binary's own copy of the module, created and executed as the import
// system does, in a child: the state it leaves.
TEST(Exec, FillsTheState)
{
    expect_passes([] {
                  PyObject *ns = harness::run("import importlib.machinery\n"
                                              "spec = importlib.machinery.ModuleSpec('tarnivole.ray', None)\n");
                  PyObject *spec = ns ? harness::get(ns, "spec") : nullptr;
                  PyObject *module = spec ? PyModule_FromDefAndSpec(&__pyx_moduledef, spec) : nullptr;
                  if (!module || PyModule_ExecDef(module, &__pyx_moduledef) < 0) {
                      PyErr_Print();
                      child_exit(ChildExit::exec_failed);
                  }
                  const __pyx_mstatetype &state = __pyx_mstate_global_static;
                  bool filled = __pyx_m == module && state.__pyx_d == PyModule_GetDict(module) &&
                                state.__pyx_b == PyImport_AddModule("builtins") &&
                                state.__pyx_cython_runtime == PyImport_AddModule("cython_runtime") &&
                                PyTuple_CheckExact(state.__pyx_empty_tuple) &&
                                PyTuple_GET_SIZE(state.__pyx_empty_tuple) == 0 &&
                                PyBytes_CheckExact(state.__pyx_empty_bytes) &&
                                PyBytes_GET_SIZE(state.__pyx_empty_bytes) == 0 &&
                                PyUnicode_CheckExact(state.__pyx_empty_unicode) &&
                                PyUnicode_GET_LENGTH(state.__pyx_empty_unicode) == 0;
                  for (PyObject *entry : state.__pyx_string_tab)
                      filled = filled && entry && PyUnicode_CheckExact(entry);
                  child_exit(filled ? ChildExit::passed : ChildExit::check_false);
              });
}

}  // namespace
