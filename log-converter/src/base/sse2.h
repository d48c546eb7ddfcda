// SSE2's sixteen-byte compares, where the target has them (every x86-64
// does). Code using them keeps a plain loop under #else for other targets.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
