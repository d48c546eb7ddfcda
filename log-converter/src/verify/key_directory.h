// --keys DIR: a fleet's verification keys collected in one directory under
// any names. Every regular file there is read as a key, its stream taken
// from the key's own text; symbolic links are not followed (a link could
// lead out of the directory) and, like subdirectories, are not keys.
#pragma once

#include "seal/seal_mac.h"

#include <map>
#include <string>
#include <vector>

namespace vrex {

struct KeyDirectory {
    struct Entry {
        std::string file;  // its name in the directory
        VerificationKey key;
    };
    std::map<std::string, Entry> byStream;
    // Entries passed over (links), one line each, for the error output.
    std::vector<std::string> notes;
    // Why the directory cannot be used (empty when it can): unreadable, a
    // file that is no key, two keys of one stream, no key at all.
    std::string error;

    KeyDirectory() = default;
    KeyDirectory(KeyDirectory &&) = default;
    KeyDirectory &operator=(KeyDirectory &&) = default;
    ~KeyDirectory();
};

// Reads the keys of dir. The names written into notes and error are
// escaped, as a file's name may hold any byte.
KeyDirectory readKeyDirectory(const std::string &dir);

}  // namespace vrex
