// The file operations the kernel target backend performs on configfs, each
// checked: a failure throws Failure naming the path, the kernel's own error
// text and what to do. Paths are relative to the configfs root.
//
// Virtual so that tests can run the backend on a plain directory tree that
// imitates what the kernel creates and removes by itself.
#pragma once

#include <string>
#include <vector>

namespace ksso {
namespace scsitarget {

class ConfigFs {
public:
    explicit ConfigFs(std::string root) : root_(std::move(root)) {}
    virtual ~ConfigFs() = default;
    ConfigFs(const ConfigFs&) = delete;
    ConfigFs& operator=(const ConfigFs&) = delete;

    const std::string& root() const { return root_; }
    std::string full(const std::string& path) const { return root_ + "/" + path; }

    bool exists(const std::string& path) const;
    bool isDir(const std::string& path) const;
    // The names of the subdirectories (or, with links, also the symlinks) in
    // a directory; empty when it does not exist.
    std::vector<std::string> subdirs(const std::string& path) const;
    std::vector<std::string> links(const std::string& path) const;
    // Where a symlink points, relative to the root ("target/core/..."), or
    // empty when it is no link.
    std::string linkTarget(const std::string& path) const;
    std::string read(const std::string& path) const;

    // An attribute: one write of the whole value, as the kernel takes it.
    virtual void write(const std::string& path, const std::string& value);
    // The same for a value that must not be shown: a failure names the path
    // and the kernel's words, never the value.
    virtual void writeSecret(const std::string& path, const std::string& value);
    // Succeeds when the directory exists already.
    virtual void makeDir(const std::string& path);
    // Succeeds when it is gone already.
    virtual void removeDir(const std::string& path);
    // A link at `path` to the directory `to` (both relative to the root).
    virtual void link(const std::string& to, const std::string& path);
    virtual void unlink(const std::string& path);

private:
    void put(const std::string& path, const std::string& value, const std::string& what);

    std::string root_;
};

}  // namespace scsitarget
}  // namespace ksso
