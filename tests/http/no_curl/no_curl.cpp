// A library named libcurl.so.4 that holds none of libcurl's functions, as a broken install or
// another library under that name would: the program must say so instead of crashing.
extern "C" int qv_not_curl() { return 0; }
