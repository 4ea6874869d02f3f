// Whether a program can be started the way the process runner starts it: a
// name holding a '/' as that file, a bare name through PATH (glibc's default
// when PATH is unset), the first executable regular file found.
#pragma once

#include <string>

namespace ksso {
namespace os {

// Empty when the program can be started; else why not, in words that follow
// "<program> cannot be executed: ".
std::string WhyNotRunnable(const std::string& program);

}  // namespace os
}  // namespace ksso
