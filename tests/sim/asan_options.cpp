// Tests make allocations fail on purpose: let malloc return null under the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
