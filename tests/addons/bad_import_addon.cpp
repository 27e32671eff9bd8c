// An add-on that imports a call no kernel exports: loading it must fail
// before any of its code runs.

extern "C" int no_such_kernel_call();

extern "C" __attribute__((visibility("default"))) int bad_entry() { return no_such_kernel_call() + 1; }
