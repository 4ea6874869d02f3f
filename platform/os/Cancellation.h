// glibc ends a cancelled thread with an unwind that a catch (...) also
// catches; swallowed, it makes glibc abort the whole host process. Every
// catch-all in the platform layers lets it go on first:
//
//     KSSO_LETS_CANCELLATION_THROUGH Result F() {
//         try { ... } catch (abi::__forced_unwind&) { throw; } catch (...) { ... }
//     }
//
// That unwind carries no exception object, so its handler binds a null
// reference by design: the undefined-behaviour sanitizer's null check is off
// in such a function, which stays out of line so that the check stays off.
#pragma once

#include <cxxabi.h>

#define KSSO_LETS_CANCELLATION_THROUGH __attribute__((no_sanitize("null"), noinline))
