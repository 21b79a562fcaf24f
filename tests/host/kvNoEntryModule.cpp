// A shared library that loads but has no kvxFunction: the call layer must
// report it as a load error and unload it again.
extern "C" __attribute__((visibility("default"))) int kvxFunctionMissing() { return 0; }
