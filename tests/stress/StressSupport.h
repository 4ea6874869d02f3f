// Small pieces the stress tests share: a private directory, the plug-in
// loaded with dlopen, and a look at what this process holds.
#pragma once

#include <string>

#include "SnapInfo.h"

namespace stress {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text);

// The built plug-in, loaded for the object's life.
class LoadedPlugin {
public:
    using Request = int (*)(KSSO::SnapInfo**, short, KSSO::KSOSUtil*);

    explicit LoadedPlugin(const std::string& path);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    Request mapSnaps = nullptr;
    Request unmapSnaps = nullptr;
    const void* logger = nullptr;  // o_logger

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Whether the library at path is still mapped into this process.
bool StillLoaded(const std::string& path);

struct ProcessFootprint {
    long long heapInUse = 0;  // bytes handed out by malloc and not freed
    long long rssKiB = 0;
    int fds = 0;
    int threads = 0;
    int mappings = 0;
};
ProcessFootprint Footprint();

}  // namespace stress
