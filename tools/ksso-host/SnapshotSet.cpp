/*
 * Reads a snapshot-set file into a SnapshotSet and writes one back as JSON. Parsing runs in three
 * stages: a full parse that catches syntax errors, a second pass that looks for repeated fields,
 * and a Reader that checks types, ranges and field names while it fills the records. The first
 * problem ends the work with a message naming the file and the place in it, and the caller's set
 * is replaced only after success. Saving uses the field names and metadata key names that the
 * Reader accepts.
 */
#include "SnapshotSet.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "AtomicFile.h"
#include "SnapInfo.h"

namespace ksso {
namespace harness {

namespace {

using Json = nlohmann::json;

// One table for both directions: the Reader looks names up in it and MetadataKeyName looks keys
// up, so a key added here is both accepted and saved by name.
const std::map<int, std::string>& KeyNames() {
    static const std::map<int, std::string> names = {
        {KSSO::SM_MDT_SCSI_LUN_PROP, "SM_MDT_SCSI_LUN_PROP"},
        {KSSO::SM_MDT_SCSI_TARGET_IQN, "SM_MDT_SCSI_TARGET_IQN"},
    };
    return names;
}

// For error messages: containers are only named, and a value longer than 60 bytes is cut to 57
// plus three dots. The replace handler keeps dump from throwing on bytes that are not UTF-8.
std::string Describe(const Json& v) {
    if (v.is_object())
        return "an object";
    if (v.is_array())
        return "an array";
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 60)
        text = text.substr(0, 57) + "...";
    return text;
}

// Keeps the path of the value being read for messages ("snapshots[2].status").
class Reader {
public:
    explicit Reader(const std::string& fileName) : file_(fileName) {}

    const std::string& error() const { return error_; }

    // The result is false at all times, so that a check can record its message and leave in one
    // statement. An empty path stands for the document itself.
    bool Fail(const std::string& path, const std::string& what) {
        error_ = file_ + ": " + (path.empty() ? "top level" : path) + ": " + what;
        return false;
    }

    // Both ends of the range are included. A number written with a fraction is refused, even 3.0,
    // because the parser stores it as a float. out is left alone on failure.
    bool Integer(const Json& v, const std::string& path, long long min, long long max,
                 long long& out) {
        std::string range = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
        if (!v.is_number_integer())
            return Fail(path, "expected " + range + ", got " + Describe(v));
        // The parser stores a number without a minus sign as unsigned, so 9223372036854775808
        // would turn negative if it were read as signed. It is compared as unsigned with max,
        // which must not be negative; min is not compared here, so it must not be above 0.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(max))
                return Fail(path, "expected " + range + ", got " + Describe(v));
            out = static_cast<long long>(u);
            return true;
        }
        auto s = v.get<std::int64_t>();
        if (s < min || s > max)
            return Fail(path, "expected " + range + ", got " + Describe(v));
        out = s;
        return true;
    }

    // The range comes from the field's own type, so the cast back loses nothing: for a 32-bit int,
    // 2147483647 is taken and 2147483648 is an error.
    template <typename T>
    bool IntegerOf(const Json& v, const std::string& path, T& out) {
        long long n = 0;
        if (!Integer(v, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n))
            return false;
        out = static_cast<T>(n);
        return true;
    }

    bool Text(const Json& v, const std::string& path, std::string& out) {
        if (!v.is_string())
            return Fail(path, "expected a text, got " + Describe(v));
        const std::string& s = v.get_ref<const std::string&>();
        // The host hands texts out as C strings: a NUL would silently cut them.
        if (s.find('\0') != std::string::npos)
            return Fail(path, "the text holds a NUL character");
        out = s;
        return true;
    }

    bool Flag(const Json& v, const std::string& path, bool& out) {
        if (!v.is_boolean())
            return Fail(path, "expected true or false, got " + Describe(v));
        out = v.get<bool>();
        return true;
    }

    using FieldReader = std::function<bool(const Json&, const std::string&)>;

    // Reads every field of an object through its reader; unknown fields are errors,
    // so that a misspelt name does not silently fall back to a default.
    bool Object(const Json& v, const std::string& path,
                const std::vector<std::pair<std::string, FieldReader>>& fields) {
        if (!v.is_object())
            return Fail(path, "expected an object, got " + Describe(v));
        // Walks what the file holds, not the list of readers: an absent field calls no reader and
        // keeps the value it had, and the caller must test for a required one. The fields come
        // sorted by name, as the parser stores them, and not in file order.
        for (const auto& item : v.items()) {
            std::string fieldPath = path.empty() ? item.key() : path + "." + item.key();
            const FieldReader* reader = nullptr;
            for (const auto& f : fields)
                if (f.first == item.key())
                    reader = &f.second;
            if (reader == nullptr) {
                std::string known;
                for (const auto& f : fields)
                    known += (known.empty() ? "" : ", ") + f.first;
                return Fail(fieldPath, "unknown field (known: " + known + ")");
            }
            if (!(*reader)(item.value(), fieldPath))
                return false;
        }
        return true;
    }

    // A known name is tried first; otherwise plain digits are taken as the number. Signs, spaces
    // and an empty name are refused.
    bool MetadataKey(const std::string& name, const std::string& path, int& key) {
        for (const auto& k : KeyNames())
            if (k.second == name) {
                key = k.first;
                return true;
            }
        // Ten digits cannot overflow stoll, so it does not throw; the check after it drops values
        // such as 4294967295 that do not fit a 32-bit int.
        if (!name.empty() && name.size() <= 10 &&
            name.find_first_not_of("0123456789") == std::string::npos) {
            long long n = std::stoll(name);
            if (n <= std::numeric_limits<int>::max()) {
                key = static_cast<int>(n);
                return true;
            }
        }
        return Fail(path,
                    "a metadata key is SM_MDT_SCSI_TARGET_IQN, SM_MDT_SCSI_LUN_PROP or a "
                    "non-negative decimal number");
    }

    // Fills a local map and swaps it in at the end, so a bad entry leaves out as it was.
    bool Metadata(const Json& v, const std::string& path, std::map<int, std::string>& out) {
        if (!v.is_object())
            return Fail(path, "expected an object of texts by key, got " + Describe(v));
        std::map<int, std::string> result;
        for (const auto& item : v.items()) {
            std::string itemPath = path + "." + item.key();
            int key = 0;
            if (!MetadataKey(item.key(), itemPath, key))
                return false;
            // Two spellings can mean one key, such as "7" and "007", or a known name and its
            // number. The pass for repeated fields compares spellings and cannot see this.
            if (result.count(key))
                return Fail(itemPath, "key " + std::to_string(key) + " is given twice");
            std::string value;
            if (!Text(item.value(), itemPath, value))
                return false;
            if (value.size() > kMaxMetadataValue)
                return Fail(itemPath, "the value is longer than the host's 16-bit length allows (" +
                                          std::to_string(kMaxMetadataValue) + " bytes)");
            result[key] = value;
        }
        out.swap(result);
        return true;
    }

    // Pairs each field a record may have with its reader. The lambdas refer to r and run before
    // this call returns. No field is required, so an empty object is accepted and keeps the
    // defaults.
    bool Record(const Json& v, const std::string& path, SnapshotRecord& r) {
        // Sets the optional only when the field is present and valid, so an absent id stays
        // distinct from 0 and is left out again on saving.
        auto optionalId = [this](std::optional<int>& field) {
            return [this, &field](const Json& value, const std::string& p) {
                int n = 0;
                if (!IntegerOf(value, p, n))
                    return false;
                field = n;
                return true;
            };
        };
        return Object(
            v, path,
            {
                {"uuid", [&](const Json& x, const std::string& p) { return Text(x, p, r.uuid); }},
                {"id", [&](const Json& x, const std::string& p) { return IntegerOf(x, p, r.id); }},
                {"subNumber",
                 [&](const Json& x, const std::string& p) { return IntegerOf(x, p, r.subNumber); }},
                {"multiTargetFlag",
                 [&](const Json& x, const std::string& p) {
                     return Flag(x, p, r.multiTargetFlag);
                 }},
                {"engineId",
                 [&](const Json& x, const std::string& p) { return IntegerOf(x, p, r.engineId); }},
                {"subclientId", optionalId(r.subclientId)},
                {"mountHostId", optionalId(r.mountHostId)},
                {"scsiServerHostId", optionalId(r.scsiServerHostId)},
                {"mappedDevice",
                 [&](const Json& x, const std::string& p) { return Text(x, p, r.mappedDevice); }},
                {"deviceDetails",
                 [&](const Json& x, const std::string& p) { return Text(x, p, r.deviceDetails); }},
                {"deviceNumber",
                 [&](const Json& x, const std::string& p) {
                     return IntegerOf(x, p, r.deviceNumber);
                 }},
                {"clientInitiatorIQN",
                 [&](const Json& x, const std::string& p) {
                     return Text(x, p, r.clientInitiatorIQN);
                 }},
                {"metadata",
                 [&](const Json& x, const std::string& p) { return Metadata(x, p, r.metadata); }},
                {"status",
                 [&](const Json& x, const std::string& p) { return IntegerOf(x, p, r.status); }},
            });
    }

    bool Request(const Json& v, const std::string& path, SnapshotRequest& q) {
        if (!Object(v, path,
                    {
                        {"volumeFlags",
                         [&](const Json& x, const std::string& p) {
                             return IntegerOf(x, p, q.volumeFlags);
                         }},
                        {"actionFlags",
                         [&](const Json& x, const std::string& p) {
                             return IntegerOf(x, p, q.actionFlags);
                         }},
                        {"serviceNumber",
                         [&](const Json& x, const std::string& p) {
                             return IntegerOf(x, p, q.serviceNumber);
                         }},
                    }))
            return false;
        // The side and the remap road are chosen per run on the command line; a
        // file that fixed them would send the mount host down the storage host's road.
        if (q.volumeFlags & kVolumeFlagTargetSide)
            return Fail(path + ".volumeFlags",
                        "bit 5 (the target side) is chosen with --target-side, not in the file");
        if (q.actionFlags & kActionFlagRemap)
            return Fail(path + ".actionFlags",
                        "bit 37 (remap) is chosen with --remap, not in the file");
        return true;
    }

    bool Set(const Json& v, SnapshotSet& set) {
        // Object does not report absent fields, so the reader for snapshots notes that it ran. An
        // absent request is accepted and leaves its defaults.
        bool sawSnapshots = false;
        if (!Object(
                v, "",
                {
                    {"request", [&](const Json& x,
                                    const std::string& p) { return Request(x, p, set.request); }},
                    {"snapshots",
                     [&](const Json& x, const std::string& p) {
                         sawSnapshots = true;
                         return Snapshots(x, p, set.snapshots);
                     }},
                }))
            return false;
        if (!sawSnapshots)
            return Fail("", "the field \"snapshots\" is missing");
        return true;
    }

    bool Snapshots(const Json& v, const std::string& path, std::vector<SnapshotRecord>& out) {
        if (!v.is_array())
            return Fail(path, "expected an array of snapshot records, got " + Describe(v));
        if (v.empty())
            return Fail(path, "a request needs at least one snapshot record");
        // RunRequest casts the record count to short and relies on this limit.
        if (v.size() > kMaxSnapshots)
            return Fail(path, "a request holds at most " + std::to_string(kMaxSnapshots) +
                                  " snapshot records (its count is 16-bit), got " +
                                  std::to_string(v.size()));
        // Sized once before the loop, so the reference given to Record stays valid while its
        // fields are filled in.
        out.assign(v.size(), SnapshotRecord{});
        for (size_t i = 0; i < v.size(); ++i)
            if (!Record(v[i], path + "[" + std::to_string(i) + "]", out[i]))
                return false;
        return true;
    }

private:
    std::string file_;
    std::string error_;
};

// nlohmann keeps the last of two equal keys; a hand-edited file with a field given
// twice must not pass silently. A SAX pass over the text walks the containers, so
// it can tell where the duplicate is (the DOM parser's callback is far too slow
// for a large file).
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
public:
    // A scalar only moves the position in an enclosing array on; its value does not matter.
    // Returning true tells the parser to continue.
    bool null() override { return Advance(); }
    bool boolean(bool) override { return Advance(); }
    bool number_integer(number_integer_t) override { return Advance(); }
    bool number_unsigned(number_unsigned_t) override { return Advance(); }
    bool number_float(number_float_t, const string_t&) override { return Advance(); }
    bool string(string_t&) override { return Advance(); }
    bool binary(binary_t&) override { return Advance(); }
    bool start_object(std::size_t) override { return Push(false); }
    bool start_array(std::size_t) override { return Push(true); }
    bool end_object() override { return Pop(); }
    bool end_array() override { return Pop(); }
    // The name is stored first, so that Path can use it for containers that open below it. found_
    // keeps the first repeat in the order of the text.
    bool key(string_t& name) override {
        Frame& top = stack_.back();
        top.key = name;
        if (!top.keys.insert(name).second && found_.empty()) {
            std::string path = Path();
            found_ = (path.empty() ? "" : path + ".") + name;
        }
        return true;
    }
    // Syntax errors are reported by the real parse that follows.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
    const std::string& found() const { return found_; }

private:
    // One open container. index is the position of the element being read and counts for arrays
    // only; for objects, key is the latest field name and keys holds the names met so far.
    struct Frame {
        bool array;
        size_t index;
        std::string key;
        std::set<std::string> keys;
    };
    bool Push(bool array) {
        stack_.push_back({array, 0, "", {}});
        return true;
    }
    // A container that closes is itself a finished element, so the array around it, now on top,
    // moves on by one.
    bool Pop() {
        stack_.pop_back();
        return Advance();
    }
    bool Advance() {
        if (!stack_.empty() && stack_.back().array)
            ++stack_.back().index;
        return true;
    }
    // The path of the innermost container.
    std::string Path() const {
        std::string path;
        // Stops before the innermost frame, whose key is the repeated name that the caller
        // appends. For a second status in the third record the frames are the top level at
        // "snapshots", the array at index 2 and the record itself, which gives "snapshots[2]" and
        // then "snapshots[2].status".
        for (size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            if (f.array)
                path += "[" + std::to_string(f.index) + "]";
            else
                path += (path.empty() ? "" : ".") + f.key;
        }
        return path;
    }
    std::vector<Frame> stack_;
    std::string found_;
};

std::string SyntaxMessage(const std::string& what) {
    // "[json.exception.parse_error.101] parse error at line 3, column 14: ..."
    const std::string marker = "parse error at ";
    size_t at = what.find(marker);
    return at == std::string::npos ? what : what.substr(at + marker.size());
}

}  // namespace

// The way back from MetadataKey: a key without a name becomes its decimal digits.
std::string MetadataKeyName(int key) {
    auto it = KeyNames().find(key);
    return it == KeyNames().end() ? std::to_string(key) : it->second;
}

bool ParseSnapshotSet(const std::string& text, const std::string& fileName, SnapshotSet& out,
                      std::string& error) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        error = fileName + ": " + SyntaxMessage(e.what());
        return false;
    }
    DuplicateKeyFinder duplicates;
    // Reached only with text the parse above has accepted. That parse has already dropped one of
    // two equal keys, so doc cannot show them and the text is read again.
    Json::sax_parse(text, &duplicates);
    Reader reader(fileName);
    if (!duplicates.found().empty()) {
        reader.Fail(duplicates.found(), "the field is given twice");
        error = reader.error();
        return false;
    }
    // Filled apart from out, so a failure halfway leaves the caller's set unchanged.
    SnapshotSet set;
    if (!reader.Set(doc, set)) {
        error = reader.error();
        return false;
    }
    out = std::move(set);
    return true;
}

// The field order is fixed and does not follow the loaded file, and values that came from defaults
// are written out explicitly.
std::string SerializeSnapshotSet(const SnapshotSet& set) {
    using Ordered = nlohmann::ordered_json;
    Ordered doc;
    doc["request"] = Ordered{{"volumeFlags", set.request.volumeFlags},
                             {"actionFlags", set.request.actionFlags},
                             {"serviceNumber", set.request.serviceNumber}};
    Ordered records = Ordered::array();
    for (const SnapshotRecord& r : set.snapshots) {
        Ordered j;
        j["uuid"] = r.uuid;
        j["id"] = r.id;
        j["subNumber"] = r.subNumber;
        j["multiTargetFlag"] = r.multiTargetFlag;
        j["engineId"] = r.engineId;
        // An unset id is omitted, because the reader would refuse a null on the next load.
        if (r.subclientId)
            j["subclientId"] = *r.subclientId;
        if (r.mountHostId)
            j["mountHostId"] = *r.mountHostId;
        if (r.scsiServerHostId)
            j["scsiServerHostId"] = *r.scsiServerHostId;
        j["mappedDevice"] = r.mappedDevice;
        j["deviceDetails"] = r.deviceDetails;
        j["deviceNumber"] = r.deviceNumber;
        j["clientInitiatorIQN"] = r.clientInitiatorIQN;
        // An explicit object, since a record without metadata would otherwise be saved as null,
        // which the reader refuses.
        Ordered metadata = Ordered::object();
        for (const auto& m : r.metadata)
            metadata[MetadataKeyName(m.first)] = m.second;
        j["metadata"] = metadata;
        j["status"] = r.status;
        records.push_back(j);
    }
    doc["snapshots"] = records;
    // Texts the plug-in stored are written even if they are not valid UTF-8.
    return doc.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n";
}

bool LoadSnapshotSet(const std::string& path, SnapshotSet& out, std::string& error) {
    std::string text;
    std::string why;
    if (!ReadWholeFile(path, text, why)) {
        error = path + ": " + why;
        return false;
    }
    return ParseSnapshotSet(text, path, out, error);
}

bool SaveSnapshotSet(const std::string& path, const SnapshotSet& set, std::string& error) {
    std::string why;
    // The whole text is built in memory before the write begins.
    if (!WriteFileAtomically(path, SerializeSnapshotSet(set), why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace harness
}  // namespace ksso
