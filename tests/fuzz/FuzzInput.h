// Reads a fuzzer's bytes as a sequence of choices: numbers, flags and texts.
// Past the end every choice is 0 or empty, so any input is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// A property of the code under test does not hold: report which, and crash
// so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* why) {
    std::fprintf(stderr, "fuzz check failed: %s\n", why);
    std::abort();
}

#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)
// Fails with the condition's own text when it does not hold.
#define FUZZ_REQUIRE(ok) \
    ((ok) ? (void)0 : ::fuzz::Fail(#ok " (" __FILE__ ":" FUZZ_STR(__LINE__) ")"))

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return (byte() & 1) != 0; }
    uint16_t u16() {
        uint16_t hi = byte();
        return static_cast<uint16_t>((hi << 8) | byte());
    }
    int16_t s16() { return static_cast<int16_t>(u16()); }
    int32_t s32() {
        uint32_t v = u16();
        return static_cast<int32_t>((v << 16) | u16());
    }
    // A text of up to max bytes: a length byte pair, then the bytes.
    std::string text(size_t max = 4096) {
        size_t n = u16() % (max + 1);
        std::string s;
        while (n-- > 0 && pos_ < size_)
            s += static_cast<char>(data_[pos_++]);
        return s;
    }
    // Everything not read yet.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
        pos_ = size_;
        return s;
    }
    bool empty() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
