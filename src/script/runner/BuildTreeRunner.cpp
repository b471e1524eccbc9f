// Linked into the programs of the build tree that do not sit beside the
// script runner (the tests, the benchmarks, the fuzz target): they run the
// runner this build made. The application is never linked with it, so it
// runs only the runner beside it. A plain function, looked up weakly, so
// that programs without the script library may take it as well.
extern "C" const char* quillmarsh_script_runner_build_path() {
    return QUILLMARSH_SCRIPT_RUNNER_BUILD_PATH;
}
