// A small add-on for the loader's tests. It imports kernel calls, keeps its
// state in globals that each load must get fresh, and carries the kinds of
// relocation an i386 add-on does: pointers to its own globals, GOT slots for
// its imports, calls through its PLT (back into itself too) and the
// constructor and destructor slots the kernel runs on load and unload.

extern "C" int kernel_add(int a, int b);
extern "C" void kernel_unloading(int calls);
extern "C" int kernel_optional() __attribute__((weak));  // a kernel may lack it

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int calls;    // bss: zero on every load
int started;  // set by the constructor
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int good_word = 0x600d;
// Writable data, relocated on load.
__attribute__((visibility("default"))) int* good_word_address = &good_word;
// Read-only once relocated; declared first to give the constant external linkage.
__attribute__((visibility("default"))) extern int* const good_fixed_address;
int* const good_fixed_address = &good_word;
}

EXPORT int good_add(int a, int b)
{
  ++calls;
  return kernel_add(a, b);
}

// good_add is exported, so this call goes through the PLT to the add-on's own
// definition, never to whatever else the kernel might call good_add.
EXPORT int good_add_three(int a, int b, int c) { return good_add(good_add(a, b), c); }

EXPORT int good_calls() { return calls; }
EXPORT int good_started() { return started; }
EXPORT int good_has_optional() { return kernel_optional != nullptr; }

__attribute__((constructor)) static void on_load() { started = 1; }
__attribute__((destructor)) static void on_unload() { kernel_unloading(calls); }
