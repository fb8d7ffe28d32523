// A cipher library that lacks most entry points, for the "velc without every
// export" case.
extern "C" __attribute__((visibility("default"))) int encrypt(const char*, char*, int) { return 0; }
extern "C" __attribute__((visibility("default"))) int decrypt(const char*, int, char*, int) { return 1; }
