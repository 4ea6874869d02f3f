// ksso-schema-docs: makes the documents that list the configuration keys from
// the schema, so that they cannot drift from what the plug-in accepts.
//
//   ksso-schema-docs example FILE OUT      registry.ini or clients.ini, commented out
//   ksso-schema-docs man FILE PAGE.in OUT  a man page with its key markers filled in
//   ksso-schema-docs readme README         exit 1 when README's tables are not current
//   ksso-schema-docs readme README --update
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Render.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw std::runtime_error("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temp + " to " + path);
}

int Usage() {
    std::cerr << "usage: ksso-schema-docs example FILE OUT\n"
                 "       ksso-schema-docs man FILE PAGE.in OUT\n"
                 "       ksso-schema-docs readme README [--update]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ksso::schemadocs;
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "example" && argc == 4) {
            WriteFile(argv[3], ExampleFile(argv[2]));
        } else if (command == "man" && argc == 5) {
            WriteFile(argv[4], FillManPage(ReadFile(argv[3]), argv[2]));
        } else if (command == "readme" && (argc == 3 || argc == 4)) {
            const bool update = argc == 4 && std::string(argv[3]) == "--update";
            if (argc == 4 && !update)
                return Usage();
            const std::string now = ReadFile(argv[2]), made = FillReadme(now);
            if (update) {
                if (made != now)
                    WriteFile(argv[2], made);
            } else if (made != now) {
                std::cerr << "ksso-schema-docs: the key tables of " << argv[2]
                          << " differ from the configuration schema; run: ksso-schema-docs "
                             "readme "
                          << argv[2] << " --update\n";
                return 1;
            }
        } else {
            return Usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "ksso-schema-docs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
