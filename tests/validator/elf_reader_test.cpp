// The validator's ELF reader on crafted copies of the built module: each
// either reads as the loader would read it or is refused with an
// ElfError, never read out of bounds (the sanitizer builds run this too).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "validator/elf_reader.h"

namespace zelk::test {
namespace {

using Bytes = std::vector<unsigned char>;
namespace elf = validate::elf;

// A file that can't be opened gives an empty vector here, not an error, so the failure shows up
// later in the helpers or the reader.
Bytes moduleBytes() {
    std::ifstream in(ZELK_MODULE_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result points into the vector's own storage, so writing through it edits the file image.
// Nothing checks the offset, and a resize of `b` leaves the pointer dangling.
template <typename T>
T* at(Bytes& b, std::size_t offset) {
    return reinterpret_cast<T*>(b.data() + offset);
}

Elf64_Ehdr* header(Bytes& b) { return at<Elf64_Ehdr>(b, 0); }

// Gives the first match only, so for PT_LOAD it is the first loadable segment; null when there is
// none.
Elf64_Phdr* programHeader(Bytes& b, std::uint32_t type) {
    for (unsigned i = 0; i < header(b)->e_phnum; ++i) {
        auto* p = at<Elf64_Phdr>(b, header(b)->e_phoff + i * sizeof(Elf64_Phdr));
        if (p->p_type == type) return p;
    }
    return nullptr;
}

// The module's own dynamic entry with tag `tag` (the file is trusted here).
Elf64_Dyn* dynamic(Bytes& b, std::int64_t tag) {
    const Elf64_Phdr* p = programHeader(b, PT_DYNAMIC);
    // p_offset and p_filesz are file positions, so they index the bytes directly, unlike the
    // addresses kept in d_ptr. The crafts use the result without a null test, so the built module
    // must carry each tag they name.
    for (std::size_t off = p->p_offset; off < p->p_offset + p->p_filesz; off += sizeof(Elf64_Dyn)) {
        auto* d = at<Elf64_Dyn>(b, off);
        if (d->d_tag == tag) return d;
    }
    return nullptr;
}

struct Craft {
    const char* name;
    std::function<void(Bytes&)> change;
    bool readable;  // the loader's view is intact, so the reader reads it
};

const std::vector<Craft>& crafts() {
    // Values just below 2^64 test for wrap-around: e_shoff = ~0ull - 8 plus one 64-byte section
    // header comes to 55, which a plain "offset + size <= file size" test would accept. The init
    // array size ~0ull - 7 is still a multiple of 8, so it can't be refused merely for holding a
    // partial pointer.
    static const std::vector<Craft> list = {
        {"every sh_offset far past the end",
         [](Bytes& b) {
             for (unsigned i = 0; i < header(b)->e_shnum; ++i) {
                 at<Elf64_Shdr>(b, header(b)->e_shoff + i * sizeof(Elf64_Shdr))->sh_offset =
                     0x7fffffff00ull + i;
             }
         },
         true},
        {"every sh_size huge",
         [](Bytes& b) {
             for (unsigned i = 0; i < header(b)->e_shnum; ++i) {
                 // ~0ull >> 4 is 2^60 - 1: far larger than the file, yet added to an ordinary
                 // offset it does not wrap.
                 at<Elf64_Shdr>(b, header(b)->e_shoff + i * sizeof(Elf64_Shdr))->sh_size = ~0ull >> 4;
             }
         },
         true},
        {"section headers past the end", [](Bytes& b) { header(b)->e_shoff = ~0ull - 8; }, true},
        {"section name table index out of range", [](Bytes& b) { header(b)->e_shstrndx = 0xfff0; }, true},
        {"program headers past the end", [](Bytes& b) { header(b)->e_phoff = b.size() - 8; }, false},
        {"program header count huge", [](Bytes& b) { header(b)->e_phnum = 0xfffe; }, false},
        {"dynamic segment outside the loaded ones",
         [](Bytes& b) { programHeader(b, PT_DYNAMIC)->p_vaddr = 1ull << 40; }, false},
        {"dynamic segment size huge", [](Bytes& b) { programHeader(b, PT_DYNAMIC)->p_filesz = ~0ull; }, false},
        {"loadable segment past the end", [](Bytes& b) { programHeader(b, PT_LOAD)->p_filesz = ~0ull - 4; }, false},
        {"string table size huge", [](Bytes& b) { dynamic(b, DT_STRSZ)->d_un.d_val = ~0ull; }, false},
        {"string table outside", [](Bytes& b) { dynamic(b, DT_STRTAB)->d_un.d_ptr = ~0ull - 2; }, false},
        {"symbol table outside", [](Bytes& b) { dynamic(b, DT_SYMTAB)->d_un.d_ptr = 1ull << 50; }, false},
        {"hash table outside", [](Bytes& b) { dynamic(b, DT_GNU_HASH)->d_un.d_ptr = ~0ull - 8; }, false},
        {"needed library name past the strings",
         [](Bytes& b) { dynamic(b, DT_NEEDED)->d_un.d_val = 1u << 30; }, false},
        {"init array size huge", [](Bytes& b) { dynamic(b, DT_INIT_ARRAYSZ)->d_un.d_val = ~0ull - 7; }, false},
        {"init array outside", [](Bytes& b) { dynamic(b, DT_INIT_ARRAY)->d_un.d_ptr = 1ull << 45; }, false},
        {"relocation table size huge", [](Bytes& b) { dynamic(b, DT_RELASZ)->d_un.d_val = 1ull << 40; }, false},
        {"relocation table outside", [](Bytes& b) { dynamic(b, DT_RELA)->d_un.d_ptr = ~0ull - 100; }, false},
        {"DT_INIT outside the file", [](Bytes& b) { dynamic(b, DT_INIT)->d_un.d_ptr = ~0ull - 3; }, true},
        {"not a 64-bit file", [](Bytes& b) { b[EI_CLASS] = ELFCLASS32; }, false},
        {"not ELF", [](Bytes& b) { b[1] = 'X'; }, false},
        {"cut after the ELF header", [](Bytes& b) { b.resize(sizeof(Elf64_Ehdr)); }, false},
    };
    return list;
}

TEST(ElfReader, ReadsTheModuleAsTheLoaderDoes) {
    const elf::ModuleImage image = elf::readModule(moduleBytes());
    EXPECT_EQ(elf::exportedNames(image), std::vector<std::string>{"ZELKGetDSPDescriptionEx"});
    // Start-up functions may be present, as long as none is attributed to the module itself.
    for (const auto& f : image.startup) {
        EXPECT_NE(f.owner, elf::StartupFunction::Owner::Module) << f.source << " " << f.name;
    }
}

TEST(ElfReader, CraftedFilesReadOrFailCleanly) {
    const Bytes original = moduleBytes();
    // The untouched file's exports are the baseline that each readable craft must still produce.
    const auto want = elf::exportedNames(elf::readModule(original));
    for (const Craft& craft : crafts()) {
        // A fresh copy each time keeps one craft's damage out of the next, whose helpers walk the
        // headers to find what to change.
        Bytes bytes = original;
        craft.change(bytes);
        if (craft.readable) {
            EXPECT_NO_THROW({
                EXPECT_EQ(elf::exportedNames(elf::readModule(bytes)), want) << craft.name;
            }) << craft.name;
        } else {
            // Only ElfError counts as a refusal: a std::bad_alloc from trusting a huge size would
            // fail here.
            EXPECT_THROW(elf::readModule(bytes), elf::ElfError) << craft.name;
        }
    }
}

// Cut at every length and random bytes changed: the reader reads or
// refuses, and the sanitizers see every access.
TEST(ElfReader, TruncatedAndMutatedFilesNeverReadOutOfBounds) {
    const Bytes original = moduleBytes();
    // File offset just past the dynamic segment, used below to aim the mutations. The lambda works
    // on a copy because the helpers take a non-const reference.
    const std::size_t dynamicEnd = [&] {
        Bytes b = original;
        const Elf64_Phdr* p = programHeader(b, PT_DYNAMIC);
        return static_cast<std::size_t>(p->p_offset + p->p_filesz);
    }();
    // Lengths go 0, 61, 122 and so on, the first two being shorter than the 64-byte ELF header. As
    // 61 is odd, the cuts fall at varying alignments within 8-byte fields.
    for (std::size_t length = 0; length < original.size(); length += 61) {
        const Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
        try {
            // The result is ignored, since either outcome is accepted; an exception of another
            // type escapes the catch and fails the test.
            elf::readModule(cut);
        } catch (const elf::ElfError&) {
        }
    }
    // The fixed seed gives the same mutations on each run over the same module, so a failure can
    // be repeated.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes bytes = original;
        for (int k = 0; k < 4; ++k) {
            // Mostly in the headers and the dynamic segment, where the reader looks.
            const std::size_t where = trial % 2 == 0 ? rng() % std::min(dynamicEnd, bytes.size())
                                                     : rng() % 4096;
            // Even trials aim anywhere up to the end of the dynamic segment, odd ones at the first
            // 4096 bytes, so the module must be at least that long. Two of the four writes may hit
            // the same byte or leave it unchanged.
            bytes[where] = static_cast<unsigned char>(rng());
        }
        try {
            elf::readModule(bytes);
        } catch (const elf::ElfError&) {
        }
    }
}

}  // namespace
}  // namespace zelk::test
