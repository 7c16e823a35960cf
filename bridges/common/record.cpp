/*
 * Writes and reads the text record that describes a bundle, and checks a module against it.
 * recordText() puts one "key value" pair on a line, with stems and file names in hex, and
 * readRecord() loads a file and has parseRecord() turn it back into a BundleRecord. matches() then
 * compares the descriptor's fingerprint, and matchesFile() the hash of the module file's bytes.
 * Both fingerprints come from the same running hash, so a change to it, or to the order in which
 * fields are fed in, makes existing records stop matching.
 */
#include "bridges/common/record.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelk::bridge {
namespace {

// parseRecord() compares this with the whole first line, so changing it makes existing records
// unreadable.
constexpr const char* kMagic = "zelk-host bundle 1";

// A running 64-bit FNV-1a hash. Feeding data in pieces gives the same result as feeding it at
// once, which lets fileHash() work in blocks.
struct Fnv64 {
    std::uint64_t hash = 14695981039346656037ull;
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash ^= p[i];
            hash *= 1099511628211ull;
        }
    }
    // A length first, so that fields cannot run into each other.
    void text(const std::string& s) {
        // Without the length, "ab" then "c" would hash like "a" then "bc". The fixed 64-bit type
        // keeps the number of hashed bytes independent of the width of size_t.
        const std::uint64_t n = s.size();
        bytes(&n, sizeof n);
        bytes(s.data(), s.size());
    }
    // Hashes the bit pattern, so even 0.0 and -0.0 count as different.
    void number(float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bytes(&bits, sizeof bits);
    }
};

// Hex keeps a name with spaces or line breaks in one field: "a b" becomes "612062". An empty
// string is written as "-", which cannot be mistaken for hex digits, so the field is never blank.
std::string hexOf(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    return out.empty() ? "-" : out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes hexOf(), taking two digits per byte: "61" is 6 * 16 + 1 = 97, the letter "a". An odd
// length or any other character throws.
std::string bytesOf(const std::string& hex) {
    if (hex == "-") return {};
    if (hex.size() % 2 != 0) throw std::runtime_error("bad stem");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("bad stem");
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

std::string printHex(std::uint64_t value) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Leading zeros are kept, because hex64() accepts exactly 16 digits.
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(value >> shift) & 15u];
    return out;
}

std::uint64_t hex64(const std::string& value, const char* error) {
    // Sixteen hex digits fill 64 bits exactly, so the sum below cannot overflow.
    if (value.size() != 16) throw std::runtime_error(error);
    std::uint64_t out = 0;
    for (const char c : value) {
        const int d = hexDigit(c);
        if (d < 0) throw std::runtime_error(error);
        out = out * 16 + static_cast<std::uint64_t>(d);
    }
    return out;
}

}  // namespace

std::uint64_t bytesHash(const void* data, std::size_t size) {
    Fnv64 f;
    f.bytes(data, size);
    return f.hash;
}

std::uint64_t fileHash(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("module not found: " + path);
    Fnv64 f;
    char buffer[65536];
    // The last read usually comes up short and sets the fail state, but gcount() still gives the
    // bytes it got. A file of 100000 bytes is hashed as 65536 and then 34464.
    while (file) {
        file.read(buffer, sizeof buffer);
        f.bytes(buffer, static_cast<std::size_t>(file.gcount()));
    }
    // Reaching the end also ends the loop, so only bad(), a real read error, is treated as a
    // failure.
    if (file.bad()) throw std::runtime_error("cannot read " + path);
    return f.hash;
}

// A record without a module hash never matches, and the file is then not opened. Otherwise a file
// that cannot be read throws rather than giving false.
bool matchesFile(const BundleRecord& record, const std::string& path) {
    return record.haveModuleHash && fileHash(path) == record.moduleHash;
}

// Covers the text, ranges and order of the parameters. Names and labels are hashed only up to
// their terminator, so leftover bytes behind it do not matter.
std::uint64_t descriptorPrint(const DSPDescriptionEx& descriptor) {
    Fnv64 f;
    f.text(fieldText(descriptor.name, sizeof descriptor.name));
    const std::int32_t count = descriptor.parameterCount;
    f.bytes(&count, sizeof count);
    for (std::int32_t i = 0; i < count; ++i) {
        const DSPParameterDesc& row = descriptor.parameters[i];
        f.number(row.minValue);
        f.number(row.maxValue);
        f.number(row.defaultValue);
        f.text(fieldText(row.name, sizeof row.name));
        f.text(fieldText(row.label, sizeof row.label));
        // The flag keeps a null description apart from an empty one.
        const bool described = row.description != nullptr;
        f.bytes(&described, sizeof described);
        if (described) f.text(row.description);
    }
    return f.hash;
}

std::string recordText(const BundleRecord& record, const DSPDescriptionEx& descriptor) {
    std::ostringstream out;
    out << kMagic << "\n"
        << "format " << record.format << "\n"
        << "stem " << hexOf(record.stem) << "\n"
        << "layouts";
    for (const Layout* layout : record.layouts) out << " " << layout->key;
    out << "\n"
        << "in-place " << (record.inPlaceSafe ? "safe" : "copy") << "\n"
        << "descriptor " << printHex(record.descriptorPrint) << "\n";
    // These two lines are optional and left out when unknown; parseRecord() does not insist on
    // them.
    if (record.haveModuleHash) out << "module " << printHex(record.moduleHash) << "\n";
    if (!record.fileName.empty()) out << "file " << hexOf(record.fileName) << "\n";
    // displayText() turns line breaks into spaces, so the module's text cannot leave its "#" line
    // and be read as a field.
    out
        << "# What follows is for people; the bridges read only the lines above.\n"
        << "# module " << displayText(record.stem) << ".so: "
        << displayText(fieldText(descriptor.name, sizeof descriptor.name)) << "\n";
    for (const Layout* layout : record.layouts) {
        const std::string label = ladspaLabel(record.stem, *layout);
        out << "# plugin " << layout->key << ": "
            << (record.format == "lv2" ? lv2Uri(record.stem, *layout)
                                       : label + " id " + std::to_string(ladspaUniqueId(label)))
            << "\n";
    }
    for (std::int32_t i = 0; i < descriptor.parameterCount; ++i) {
        const DSPParameterDesc& row = descriptor.parameters[i];
        out << "# parameter " << i << ": " << displayText(fieldText(row.name, sizeof row.name)) << ", "
            << row.minValue << " to " << row.maxValue << ", default " << row.defaultValue << "\n";
    }
    return out.str();
}

BundleRecord parseRecord(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) throw std::runtime_error("not a bundle record");
    BundleRecord record;
    // Separate flags are needed because an empty stem is a valid value and could not be told from
    // a missing line.
    bool haveStem = false, havePrint = false, haveLayouts = false, havePlace = false;
    // Fields may come in any order and unknown keys are skipped, while a malformed value of a
    // known key throws.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, value;
        fields >> key;
        if (key == "format") {
            fields >> record.format;
        } else if (key == "stem") {
            fields >> value;
            record.stem = bytesOf(value);
            haveStem = true;
        } else if (key == "layouts") {
            while (fields >> value) {
                const Layout* layout = layoutByKey(value);
                if (layout == nullptr) throw std::runtime_error("unknown layout " + value);
                record.layouts.push_back(layout);
            }
            haveLayouts = true;
        } else if (key == "in-place") {
            fields >> value;
            record.inPlaceSafe = value == "safe";
            // Any other word leaves the flag false, and the record is then refused as incomplete.
            havePlace = value == "safe" || value == "copy";
        } else if (key == "descriptor") {
            fields >> value;
            record.descriptorPrint = hex64(value, "bad descriptor fingerprint");
            havePrint = true;
        } else if (key == "module") {
            fields >> value;
            record.moduleHash = hex64(value, "bad module hash");
            record.haveModuleHash = true;
        } else if (key == "file") {
            fields >> value;
            record.fileName = bytesOf(value);
        }
    }
    // format needs no flag, since a missing line leaves neither of the two accepted names.
    if ((record.format != "lv2" && record.format != "ladspa") || !haveStem || !haveLayouts ||
        !havePlace || !havePrint) {
        throw std::runtime_error("incomplete bundle record");
    }
    return record;
}

BundleRecord readRecord(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("bundle record not found: " + path);
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return parseRecord(text.str());
    } catch (const std::runtime_error& e) {
        // Adds the path, which parseRecord() does not know, to its reason.
        throw std::runtime_error("bundle record " + path + ": " + e.what());
    }
}

// Recomputes the fingerprint from the descriptor at hand, so a changed default or a renamed
// parameter gives false.
bool matches(const BundleRecord& record, const DSPDescriptionEx& descriptor) {
    return record.descriptorPrint == descriptorPrint(descriptor);
}

}  // namespace zelk::bridge
