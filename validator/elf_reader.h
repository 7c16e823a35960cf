// What the dynamic loader reads of a module file, read the way it reads
// it: from the program headers and the dynamic segment (PT_DYNAMIC),
// never from section headers, which the loader ignores. Every address,
// offset and size is checked against the file before it is used, so a
// crafted file gives an ElfError, never a read out of bounds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelk::validate::elf {

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DynamicSymbol {
    std::string name;
    std::uint64_t value = 0;
    unsigned type = 0;        // STT_*
    unsigned binding = 0;     // STB_*
    unsigned visibility = 0;  // STV_*
    bool defined = false;
};

// Code the loader runs when it loads the file (or unloads it: DT_FINI and
// the fini array), one entry per function.
struct StartupFunction {
    enum class Owner { Module, Runtime, Sanitizer };
    Owner owner = Owner::Module;
    std::uint64_t address = 0;
    std::string source;  // "DT_INIT", "DT_INIT_ARRAY[2]", "DT_FINI_ARRAY[1]", "IRELATIVE resolver", ...
    std::string name;    // the function's name when the file tells it, else empty
};

struct ModuleImage {
    std::vector<std::string> needed;     // DT_NEEDED
    // Filtees, which the loader loads (and runs the start-up code of) as
    // it loads DT_NEEDED libraries: the tag's name and the library's.
    std::vector<std::pair<std::string, std::string>> filtees;  // DT_AUXILIARY, DT_FILTER
    std::string runpath;                 // DT_RUNPATH, as written ("$ORIGIN/lib:...")
    std::string rpath;                   // DT_RPATH, which the loader reads only without DT_RUNPATH
    std::vector<DynamicSymbol> symbols;  // the dynamic symbol table
    std::vector<StartupFunction> startup;
    bool sanitizerRuntime = false;  // needs or imports a sanitizer's runtime
};

// Reads the file at `path`, or the file's bytes.
ModuleImage readModule(const std::filesystem::path& path);
ModuleImage readModule(const std::vector<unsigned char>& bytes);

// A library the loader loads for a module that is the module's own, not
// the system's: found through the module's RPATH or RUNPATH (its own
// folder through $ORIGIN, say) outside the system's library folders, or
// named by a path; and, in turn, such libraries of those libraries.
struct OwnLibrary {
    std::filesystem::path path;
    std::string how;  // "DT_NEEDED libx.so through DT_RUNPATH $ORIGIN"
    ModuleImage image;
};

// The own libraries of the module at `path`, whose file reads as `image`,
// the way the loader finds them. Throws ElfError when one cannot be read.
std::vector<OwnLibrary> ownLibraries(const std::filesystem::path& path, const ModuleImage& image);

// Names of the defined, globally visible dynamic symbols.
std::vector<std::string> exportedNames(const ModuleImage& image);

}  // namespace zelk::validate::elf
