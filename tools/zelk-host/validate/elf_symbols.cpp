/*
 * Reads a 64-bit ELF file through its section headers to answer three questions: which symbols it
 * exports, how many start-up table slots it has and which libraries it needs. Each query loads the
 * file afresh into an ElfFile, copies out the section table and walks the sections of the type it
 * wants. Symbol and library names are offsets into another section, found through the sh_link
 * index. No state is kept between queries, and a file with no section headers gives empty results.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelk::validate {
namespace {

struct ElfFile {
    std::vector<char> bytes;

    explicit ElfFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path.string());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The size test comes first, so the magic and class bytes are compared only when a whole
        // header is present.
        if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
            bytes[EI_CLASS] != ELFCLASS64) {
            throw std::runtime_error(path.string() + " is not a 64-bit ELF file");
        }
    }

    // Copies the value out because a file offset need not be aligned for T. A read that would pass
    // the end of the file throws.
    template <typename T>
    T at(std::size_t offset) const {
        if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("truncated ELF file");
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }

    Elf64_Ehdr header() const { return at<Elf64_Ehdr>(0); }

    std::vector<Elf64_Shdr> sections() const {
        const Elf64_Ehdr h = header();
        std::vector<Elf64_Shdr> result;
        for (unsigned i = 0; i < h.e_shnum; ++i) {
            // Entries are e_shentsize bytes apart: with e_shoff 4096 and a size of 64, entry 2 is
            // read at 4224.
            result.push_back(at<Elf64_Shdr>(h.e_shoff + std::size_t(i) * h.e_shentsize));
        }
        return result;
    }
};

}  // namespace

std::vector<std::string> exportedSymbols(const std::filesystem::path& path) {
    const ElfFile file(path);
    const std::vector<Elf64_Shdr> sections = file.sections();
    std::vector<std::string> names;
    for (const Elf64_Shdr& s : sections) {
        // The zero-size test matters because the loop below steps by sh_entsize and would
        // otherwise never advance.
        if (s.sh_type != SHT_DYNSYM || s.sh_entsize == 0 || s.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (std::size_t off = 0; off + s.sh_entsize <= s.sh_size; off += s.sh_entsize) {
            const auto sym = file.at<Elf64_Sym>(s.sh_offset + off);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
            // Undefined entries are imports from other libraries, and local ones cannot be linked
            // against.
            if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            // A bad name offset ends the whole listing here, while neededLibraries skips such an
            // entry.
            if (sym.st_name >= strings.sh_size) throw std::runtime_error("bad symbol name");
            const char* name = file.bytes.data() + strings.sh_offset + sym.st_name;
            names.emplace_back(name, strnlen(name, strings.sh_size - sym.st_name));
        }
    }
    return names;
}

std::size_t startupEntries(const std::filesystem::path& path) {
    const ElfFile file(path);
    const std::vector<Elf64_Shdr> sections = file.sections();
    const Elf64_Ehdr h = file.header();
    // Without a valid section name table, only the section types below decide.
    const Elf64_Shdr* names = h.e_shstrndx < sections.size() ? &sections[h.e_shstrndx] : nullptr;
    std::size_t count = 0;
    for (const Elf64_Shdr& s : sections) {
        bool startup = s.sh_type == SHT_INIT_ARRAY || s.sh_type == SHT_PREINIT_ARRAY;
        if (!startup && names != nullptr && s.sh_name < names->sh_size) {
            const char* name = file.bytes.data() + names->sh_offset + s.sh_name;
            // .ctors has no section type of its own, so only its name identifies it.
            startup = std::strcmp(name, ".ctors") == 0;
        }
        // Counts slots without reading them: a table of 24 bytes adds 3, as an address takes 8.
        if (startup) count += s.sh_size / sizeof(Elf64_Addr);
    }
    return count;
}

std::vector<std::string> neededLibraries(const std::filesystem::path& path) {
    const ElfFile file(path);
    const std::vector<Elf64_Shdr> sections = file.sections();
    std::vector<std::string> libraries;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_DYNAMIC || s.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
            const auto entry = file.at<Elf64_Dyn>(s.sh_offset + off);
            // DT_NULL ends the dynamic table, and the section may hold spare entries after it.
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
            const char* name = file.bytes.data() + strings.sh_offset + entry.d_un.d_val;
            libraries.emplace_back(name, strnlen(name, strings.sh_size - entry.d_un.d_val));
        }
    }
    return libraries;
}

}  // namespace zelk::validate
