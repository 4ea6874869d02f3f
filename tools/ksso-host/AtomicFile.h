// Whole-file reads and atomic replacement of a file.
#pragma once

#include <string>

namespace ksso {
namespace harness {

// On failure `error` says why, in words, without the path.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a reader sees either the old or the new content, never a mix. An
// existing file keeps its permission bits. On failure the temporary file is
// removed and `path` is untouched.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace harness
}  // namespace ksso
