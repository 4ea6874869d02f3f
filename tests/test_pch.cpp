// The target whose precompiled gtest and gmock headers the test executables
// reuse (tests/CMakeLists.txt); it has no tests of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
