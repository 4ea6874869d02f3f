// The result of every SCSI target service client call.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CLmError {
public:
    struct Location {
        std::string file;
        std::string function;
        int line = 0;
    };

    CLmError() : CLmError(0, std::string()) {}
    CLmError(int code, std::string text)
        : code_(code), details_(std::make_shared<Details>(Details{std::move(text), {}})) {}

    static CLmError Success() { return CLmError(); }

    int Code() const { return code_; }
    bool IsError() const { return code_ < 0; }

    // The text for messages: the error's own words, then the pushed locations.
    std::string AsString() const {
        std::string s = details_->text;
        if (s.empty())
            s = IsError() ? "error " + std::to_string(code_) : "success";
        for (const Location& l : details_->trace) {
            s += " [" + l.file + ":" + std::to_string(l.line) + " " + l.function + "]";
        }
        return s;
    }

    const std::vector<Location>& Trace() const { return details_->trace; }

    // Copies share their details, so a push shows in every copy.
    CLmError Push(const Location& where) {
        details_->trace.push_back(where);
        return *this;
    }

private:
    struct Details {
        std::string text;
        std::vector<Location> trace;
    };
    int code_;
    std::shared_ptr<Details> details_;
};
