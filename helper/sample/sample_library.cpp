// The sample program's own library (Windows only): the sample program loads it
// by its bare name, as programs load their own libraries, so the system takes
// the one in the program's folder first.
#include <windows.h>

extern "C" __declspec(dllexport) const char* sample_library_name() { return "own"; }
