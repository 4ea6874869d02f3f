// What registry.ini, clients.ini and chap.ini may hold: every section and key, and what
// each value must be. The tables are in Schema.cpp (one line per key); the
// check that holds a file against them is in SchemaCheck.cpp.
#pragma once

#include <vector>

#include "config/IniFile.h"

namespace ksso {
namespace config {

enum class ValueKind {
    Text,          // anything, empty included
    AbsolutePath,  // empty (the default), or a path starting with '/'
    Number,        // a whole decimal number from min to max
    Flag,          // 0 or 1
    Unsigned,      // a whole decimal number that fits 64 bits unsigned (optional '+')
};

struct ValueRule {
    ValueKind kind;
    long long min = 0;
    long long max = 0;
};

constexpr ValueRule Text() {
    return {ValueKind::Text};
}
constexpr ValueRule AbsolutePath() {
    return {ValueKind::AbsolutePath};
}
constexpr ValueRule Number(long long min, long long max) {
    return {ValueKind::Number, min, max};
}
constexpr ValueRule Flag() {
    return {ValueKind::Flag, 0, 1};
}
constexpr ValueRule Unsigned() {
    return {ValueKind::Unsigned};
}

// One key of one section. A section written "client <id>" stands for every
// [client N] with N a signed 64-bit id, "subclient <unsigned id>" for every
// [subclient N] with N an unsigned one; N is written as the plug-in asks for
// it (decimal, no '+', no leading zeros).
struct KeyRule {
    const char* section;
    const char* key;
    ValueRule value;
};

using FileSchema = std::vector<KeyRule>;

const FileSchema& RegistrySchema();
const FileSchema& ClientsSchema();
const FileSchema& ChapSchema();  // chap.ini (ChapSecrets.h)

// Throws ConfigError "<file> line N: <problem>" for the first section, key or
// value (in line order) that the schema does not allow.
void Check(const IniFile& ini, const FileSchema& schema);

}  // namespace config
}  // namespace ksso
