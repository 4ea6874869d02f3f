/*
 * Gives the tests a scratch directory, the plug-in's entry points through dlopen, and counts of
 * what the process holds. Comparing two Footprint() results around repeated work shows growth,
 * while StillLoaded() tells whether closing a LoadedPlugin really unmapped the library.
 */
#include "StressSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace stress {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ksso-stress.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = name.data();
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

LoadedPlugin::LoadedPlugin(const std::string& path) {
    // RTLD_NOW resolves undefined functions at load, so a missing one shows up here and not in the
    // middle of a request.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = ::dlerror();
        error_ = e != nullptr ? e : "dlopen failed";
        return;
    }
    // loaded() tells only that dlopen worked; a symbol that is not found leaves its pointer null.
    mapSnaps = reinterpret_cast<Request>(::dlsym(handle_, "ksso_mapSnaps"));
    unmapSnaps = reinterpret_cast<Request>(::dlsym(handle_, "ksso_unmapSnaps"));
    logger = ::dlsym(handle_, "o_logger");
}

LoadedPlugin::~LoadedPlugin() {
    if (handle_ != nullptr)
        ::dlclose(handle_);
}

bool StillLoaded(const std::string& path) {
    // RTLD_NOLOAD never loads the library, but on success it adds a reference, which must be given
    // back or this check would itself keep the library mapped.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    ::dlclose(h);
    return true;
}

namespace {

int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        ::closedir(d);
    }
    // With three descriptors open beforehand the loop counts four and three are returned. A
    // directory that cannot be opened gives -1.
    return n - 1;  // the directory stream itself
}

long long StatusField(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        // The key in the file includes its colon. For "VmRSS: 5120 kB" the result is 5120, the
        // unit being dropped; an absent field gives -1.
        if (key == name + ":") {
            long long v = 0;
            in >> v;
            return v;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

}  // namespace

ProcessFootprint Footprint() {
    ProcessFootprint f;
    struct mallinfo2 m = ::mallinfo2();
    // glibc counts blocks it gets by mmap in hblkhd and not in uordblks, so large allocations
    // would be missed without the sum.
    f.heapInUse = static_cast<long long>(m.uordblks + m.hblkhd);
    f.rssKiB = StatusField("VmRSS");
    f.threads = static_cast<int>(StatusField("Threads"));
    // Counted before maps is opened below, so that stream does not add a descriptor.
    f.fds = CountEntries("/proc/self/fd");
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        ++f.mappings;
    return f;
}

}  // namespace stress
