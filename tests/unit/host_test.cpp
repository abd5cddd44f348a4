// The test binary as an embedding host of the real shared object: it loads
// it, sets the exported is-main flag and imports it, and starts a second
// interpreter. Each case runs in a forked child, because the shared object's
// state is process-wide and lasts until the process ends; the fork is
// bracketed by the interpreter's own fork hooks, which 3.13 requires.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes a small training package into a fresh folder and puts that folder
// and the build tree (which holds tarnivole/ray*.so) first on sys.path.
void prepare_import_path()
{
    char folder[] = "/tmp/tarnivole-host-XXXXXX";
    if (!mkdtemp(folder))
        _exit(90);
    std::string code = std::string("import sys\n"
                                   "open('") + folder + "/tarnivole_train.py', 'w').write("
                                   "'__all__ = [\"answer\"]\\nanswer = 42\\n')\n"
                                   "sys.path[:0] = ['" + folder + "', '" RAY_BUILD_ROOT "']\n";
    if (PyRun_SimpleString(code.c_str()) != 0)
        _exit(91);
}

// Runs `body` in a forked child, which must end with _exit; returns the
// child's exit status, or -signal when a signal ended it.
template <typename Body>
int run_in_child(Body body)
{
    std::fflush(nullptr);
    PyOS_BeforeFork();
    pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        prepare_import_path();
        body();
        _exit(97);
    }
    PyOS_AfterFork_Parent();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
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
        _exit(1);
    }
    _exit(0);
}

TEST(Host, FlagSetBeforeImportRunsTheModuleAsMain)
{
    EXPECT_EQ(run_in_child([] {
            void *handle = dlopen(RAY_SO_PATH, RTLD_NOW | RTLD_LOCAL);
            if (!handle)
                _exit(92);
            auto *flag = static_cast<int *>(dlsym(handle, "__pyx_module_is_main_tarnivole__ray"));
            if (!flag || *flag != 0)
                _exit(93);
            *flag = 1;
            PyRun_SimpleString("import sys, importlib\nm = importlib.import_module('tarnivole.ray')\n");
            exit_with("m.__name__ == '__main__' and sys.modules['tarnivole.ray'] is m and m.answer == 42");
        }), 0);
}

TEST(Host, FlagUnsetKeepsTheName)
{
    EXPECT_EQ(run_in_child([] {
            PyRun_SimpleString("import sys, importlib\nm = importlib.import_module('tarnivole.ray')\n");
            exit_with("m.__name__ == 'tarnivole.ray' and sys.modules['tarnivole.ray'] is m and m.answer == 42");
        }), 0);
}

TEST(Host, SecondInterpreterIsRefusedAfterSuccessInTheFirst)
{
    EXPECT_EQ(run_in_child([] {
            PyRun_SimpleString("import tarnivole.ray\n");
            PyThreadState *main_state = PyThreadState_Get();
            PyThreadState *sub = Py_NewInterpreter();
            if (!sub)
                _exit(94);
            prepare_import_path();
            int rc = PyRun_SimpleString(
                "try:\n"
                "    import tarnivole.ray\n"
                "    raise SystemExit(95)\n"
                "except ImportError as e:\n"
                "    assert str(e) == 'Interpreter change detected - this module can only be loaded into one "
                "interpreter per process.', str(e)\n");
            if (rc != 0)
                _exit(96);
            Py_EndInterpreter(sub);
            PyThreadState_Swap(main_state);
            exit_with("__import__('tarnivole.ray').ray.answer == 42");
        }), 0);
}

// This binary's own copy of the module, created and executed as the import
// system does, in a child: the state it leaves.
TEST(Exec, FillsTheState)
{
    EXPECT_EQ(run_in_child([] {
                  PyObject *ns = harness::run("import importlib.machinery\n"
                                              "spec = importlib.machinery.ModuleSpec('tarnivole.ray', None)\n");
                  PyObject *spec = ns ? harness::get(ns, "spec") : nullptr;
                  PyObject *module = spec ? PyModule_FromDefAndSpec(&__pyx_moduledef, spec) : nullptr;
                  if (!module || PyModule_ExecDef(module, &__pyx_moduledef) < 0) {
                      PyErr_Print();
                      _exit(2);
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
                  _exit(filled ? 0 : 1);
              }),
              0);
}

}  // namespace
