// A shared library that carries version strings; the naming test loads it
// from beside the program, from the program's library folder and from
// another folder (KEST_PROBE names its probe, KEST_PROBE_VALUE is its answer).
__attribute__((visibility("default"))) int KEST_PROBE() { return KEST_PROBE_VALUE; }
