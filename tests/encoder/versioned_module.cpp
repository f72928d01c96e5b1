// A shared library that carries version strings, loaded beside the naming
// test program.
__attribute__((visibility("default"))) int kest_versioned_module_probe() { return 7; }
