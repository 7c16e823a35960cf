#include "validator/elf_reader.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace zelk::validate::elf {
namespace {

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// One PT_LOAD segment: where its bytes lie in the file and in memory.
struct Segment {
    std::uint64_t offset, vaddr, filesz;
};

class Reader {
public:
    explicit Reader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {
        if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError("libelf is out of date");
        elf_.reset(elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                              bytes.size()));
        if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF) throw ElfError("not an ELF file");
        if (gelf_getclass(elf_.get()) != ELFCLASS64) throw ElfError("not a 64-bit ELF file");
        GElf_Ehdr header;
        if (gelf_getehdr(elf_.get(), &header) == nullptr) throw error("bad ELF header");
        machine_ = header.e_machine;
        std::size_t count = 0;
        if (elf_getphdrnum(elf_.get(), &count) != 0) throw error("bad program header table");
        std::optional<GElf_Phdr> dynamic;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Phdr p;
            if (gelf_getphdr(elf_.get(), static_cast<int>(i), &p) == nullptr) {
                throw error("bad program header " + std::to_string(i));
            }
            if (p.p_type == PT_LOAD) {
                if (p.p_offset > bytes_.size() || p.p_filesz > bytes_.size() - p.p_offset) {
                    throw ElfError("loadable segment " + std::to_string(i) + " lies past the end of the file");
                }
                segments_.push_back({p.p_offset, p.p_vaddr, p.p_filesz});
            }
            if (p.p_type == PT_DYNAMIC) dynamic = p;
        }
        if (!dynamic) throw ElfError("no dynamic segment: not a shared object");
        Elf_Data* d = chunk(dynamic->p_vaddr, dynamic->p_filesz, ELF_T_DYN, "the dynamic segment");
        for (std::size_t i = 0; i * sizeof(Elf64_Dyn) < d->d_size; ++i) {
            GElf_Dyn entry;
            if (gelf_getdyn(d, static_cast<int>(i), &entry) == nullptr || entry.d_tag == DT_NULL) break;
            dyn_.emplace_back(entry.d_tag, entry.d_un.d_val);
        }
    }

    ModuleImage read() {
        ModuleImage image;
        readStrings();
        for (const auto& [tag, value] : dyn_) {
            if (tag == DT_NEEDED) image.needed.push_back(string(value, "DT_NEEDED"));
            if (tag == DT_AUXILIARY) image.filtees.emplace_back("DT_AUXILIARY", string(value, "DT_AUXILIARY"));
            if (tag == DT_FILTER) image.filtees.emplace_back("DT_FILTER", string(value, "DT_FILTER"));
            if (tag == DT_RUNPATH) image.runpath = string(value, "DT_RUNPATH");
            if (tag == DT_RPATH) image.rpath = string(value, "DT_RPATH");
        }
        readSymbols(image);
        readRelocations();
        readSymbolNames();
        for (const std::string& lib : image.needed) {
            for (const char* runtime : {"libasan", "libtsan", "libubsan", "libmsan", "libhwasan", "liblsan"}) {
                if (lib.rfind(runtime, 0) == 0) image.sanitizerRuntime = true;
            }
        }
        for (const DynamicSymbol& s : image.symbols) {
            if (!s.defined && (s.name == "__asan_init" || s.name == "__tsan_init" ||
                               s.name == "__msan_init" || s.name == "__hwasan_init")) {
                image.sanitizerRuntime = true;
            }
        }
        readStartup(image);
        return image;
    }

private:
    ElfError error(const std::string& what) const {
        const char* detail = elf_errmsg(-1);
        return ElfError(what + (detail != nullptr ? std::string(": ") + detail : std::string()));
    }

    std::optional<std::uint64_t> tag(std::int64_t t) const {
        for (const auto& [k, v] : dyn_) {
            if (k == t) return v;
        }
        return std::nullopt;
    }

    // The file offset of `size` bytes at `vaddr`, all inside one segment's
    // file part, as the loader maps them.
    std::optional<std::uint64_t> offsetOf(std::uint64_t vaddr, std::uint64_t size) const {
        for (const Segment& s : segments_) {
            if (vaddr < s.vaddr) continue;
            const std::uint64_t into = vaddr - s.vaddr;
            if (into > s.filesz || size > s.filesz - into) continue;
            return s.offset + into;
        }
        return std::nullopt;
    }

    // `size` bytes at `vaddr` as libelf data of `type`, bounds-checked.
    Elf_Data* chunk(std::uint64_t vaddr, std::uint64_t size, Elf_Type type, const std::string& what) {
        const auto offset = offsetOf(vaddr, size);
        if (!offset) {
            throw ElfError(what + " (" + std::to_string(size) + " bytes at " + hex(vaddr) +
                           ") lies outside the file's loaded segments");
        }
        if (size == 0) return &empty_;
        Elf_Data* d = elf_getdata_rawchunk(elf_.get(), static_cast<off_t>(*offset), size, type);
        if (d == nullptr) throw error("cannot read " + what);
        return d;
    }

    void readStrings() {
        const auto table = tag(DT_STRTAB);
        const auto size = tag(DT_STRSZ);
        if (!table || !size) throw ElfError("the dynamic segment has no string table");
        Elf_Data* d = chunk(*table, *size, ELF_T_BYTE, "the dynamic string table");
        strings_.assign(static_cast<const char*>(d->d_buf), d->d_size);
    }

    std::string string(std::uint64_t index, const char* what) const {
        if (index >= strings_.size()) {
            throw ElfError(std::string(what) + " name at " + std::to_string(index) +
                           " lies past the string table's " + std::to_string(strings_.size()) + " bytes");
        }
        const auto end = strings_.find('\0', index);
        if (end == std::string::npos) throw ElfError(std::string(what) + " name runs past the string table");
        return strings_.substr(index, end - index);
    }

    // The number of dynamic symbols, from the hash table the loader uses:
    // the GNU one when the module has it, the SysV one otherwise.
    std::uint64_t symbolCount() {
        const auto gnu = tag(DT_GNU_HASH);
        if (!gnu) {
            const auto hash = tag(DT_HASH);
            if (!hash) return 0;
            Elf_Data* d = chunk(*hash, 8, ELF_T_WORD, "the hash table");
            return static_cast<const std::uint32_t*>(d->d_buf)[1];
        }
        Elf_Data* h = chunk(*gnu, 16, ELF_T_WORD, "the GNU hash table");
        const auto* words = static_cast<const std::uint32_t*>(h->d_buf);
        const std::uint64_t buckets = words[0], first = words[1], bloom = words[2];
        const std::uint64_t bucketsAt = *gnu + 16 + bloom * 8;
        if (bloom > (1u << 24) || buckets > (1u << 24)) throw ElfError("the GNU hash table is too large");
        Elf_Data* b = chunk(bucketsAt, buckets * 4, ELF_T_WORD, "the GNU hash buckets");
        const auto* bucket = static_cast<const std::uint32_t*>(b->d_buf);
        std::uint64_t last = 0;
        for (std::uint64_t i = 0; i < buckets; ++i) last = std::max<std::uint64_t>(last, bucket[i]);
        if (last < first) return first;
        // Walk the last bucket's chain to the entry that ends it.
        const std::uint64_t chainsAt = bucketsAt + buckets * 4;
        for (std::uint64_t i = last;; ++i) {
            if (i - first > (1u << 24)) throw ElfError("the GNU hash chain does not end");
            Elf_Data* c = chunk(chainsAt + (i - first) * 4, 4, ELF_T_WORD, "the GNU hash chains");
            if ((static_cast<const std::uint32_t*>(c->d_buf)[0] & 1u) != 0) return i + 1;
        }
    }

    void readSymbols(ModuleImage& image) {
        const auto table = tag(DT_SYMTAB);
        const std::uint64_t count = symbolCount();
        if (!table || count == 0) return;
        if (const auto entry = tag(DT_SYMENT); entry && *entry != sizeof(Elf64_Sym)) {
            throw ElfError("dynamic symbols of " + std::to_string(*entry) + " bytes");
        }
        if (count > (1u << 24)) throw ElfError("too many dynamic symbols");
        Elf_Data* d = chunk(*table, count * sizeof(Elf64_Sym), ELF_T_SYM, "the dynamic symbol table");
        for (std::uint64_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(d, static_cast<int>(i), &sym) == nullptr) throw error("bad dynamic symbol");
            DynamicSymbol s;
            s.name = string(sym.st_name, "dynamic symbol");
            s.value = sym.st_value;
            s.type = GELF_ST_TYPE(sym.st_info);
            s.binding = GELF_ST_BIND(sym.st_info);
            s.visibility = GELF_ST_VISIBILITY(sym.st_other);
            s.defined = sym.st_shndx != SHN_UNDEF;
            image.symbols.push_back(std::move(s));
        }
        symbols_ = &image.symbols;
    }

    void readRelocationTable(std::int64_t at, std::int64_t sizeTag, bool rela) {
        const auto table = tag(at);
        const auto size = tag(sizeTag);
        if (!table || !size || *size == 0) return;
        if (*size > (1u << 28)) throw ElfError("relocation table too large");
        const std::size_t entry = rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
        Elf_Data* d = chunk(*table, *size, rela ? ELF_T_RELA : ELF_T_REL, "a relocation table");
        for (std::size_t i = 0; i < d->d_size / entry; ++i) {
            GElf_Rela r{};
            if (rela) {
                if (gelf_getrela(d, static_cast<int>(i), &r) == nullptr) throw error("bad relocation");
            } else {
                GElf_Rel plain;
                if (gelf_getrel(d, static_cast<int>(i), &plain) == nullptr) throw error("bad relocation");
                r.r_offset = plain.r_offset;
                r.r_info = plain.r_info;
            }
            relocations_.push_back(r);
        }
    }

    void readRelocations() {
        readRelocationTable(DT_RELA, DT_RELASZ, true);
        readRelocationTable(DT_REL, DT_RELSZ, false);
        const auto kind = tag(DT_PLTREL);
        readRelocationTable(DT_JMPREL, DT_PLTRELSZ, !kind || *kind == DT_RELA);
    }

    bool isRelative(unsigned type) const {
        return (machine_ == EM_X86_64 && type == R_X86_64_RELATIVE) ||
               (machine_ == EM_AARCH64 && type == R_AARCH64_RELATIVE);
    }
    bool isIrelative(unsigned type) const {
        return (machine_ == EM_X86_64 && type == R_X86_64_IRELATIVE) ||
               (machine_ == EM_AARCH64 && type == R_AARCH64_IRELATIVE);
    }

    // The names of local functions, from the full symbol table when the
    // file keeps one: only to tell whose a start-up function is. Section
    // data that lies outside the file is refused by libelf.
    void readSymbolNames() {
        Elf_Scn* scn = nullptr;
        std::size_t stringsIndex = 0;
        if (elf_getshdrstrndx(elf_.get(), &stringsIndex) != 0) return;
        while ((scn = elf_nextscn(elf_.get(), scn)) != nullptr) {
            GElf_Shdr shdr;
            if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB) continue;
            Elf_Data* d = elf_getdata(scn, nullptr);
            if (d == nullptr || shdr.sh_entsize != sizeof(Elf64_Sym)) continue;
            for (std::size_t i = 0; i < d->d_size / sizeof(Elf64_Sym); ++i) {
                GElf_Sym sym;
                if (gelf_getsym(d, static_cast<int>(i), &sym) == nullptr) break;
                if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
                const char* name = elf_strptr(elf_.get(), shdr.sh_link, sym.st_name);
                if (name != nullptr && *name != '\0') names_.emplace(sym.st_value, name);
            }
        }
    }

    std::string nameAt(std::uint64_t address) const {
        if (const auto it = names_.find(address); it != names_.end()) return it->second;
        if (symbols_ != nullptr) {
            for (const DynamicSymbol& s : *symbols_) {
                if (s.defined && s.value == address && !s.name.empty()) return s.name;
            }
        }
        return {};
    }

    // The address a slot of the file holds once relocated: a relative
    // relocation's addend when one targets it, else the word in the file.
    std::uint64_t slot(std::uint64_t vaddr) {
        for (const GElf_Rela& r : relocations_) {
            if (r.r_offset == vaddr && isRelative(static_cast<unsigned>(GELF_R_TYPE(r.r_info)))) {
                return static_cast<std::uint64_t>(r.r_addend);
            }
        }
        Elf_Data* d = chunk(vaddr, 8, ELF_T_XWORD, "a start-up table entry");
        return static_cast<const std::uint64_t*>(d->d_buf)[0];
    }

    std::vector<unsigned char> code(std::uint64_t vaddr, std::size_t size) {
        const auto offset = offsetOf(vaddr, size);
        if (!offset) return {};
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(*offset),
                bytes_.begin() + static_cast<std::ptrdiff_t>(*offset + size)};
    }

    // Whether the word at `got` is bound, at load, to `name` and nothing
    // else, a symbol the file does not define itself.
    bool slotImports(std::uint64_t got, const char* name, const ModuleImage& image) const {
        for (const GElf_Rela& r : relocations_) {
            if (r.r_offset != got || GELF_R_TYPE(r.r_info) != R_X86_64_GLOB_DAT) continue;
            const std::uint64_t index = GELF_R_SYM(r.r_info);
            if (index >= image.symbols.size()) return false;
            const DynamicSymbol& s = image.symbols[index];
            return s.name == name && !s.defined;
        }
        return false;
    }

    // Code at `vaddr` that matches `pattern`, where -1 stands for any byte;
    // the offset past an optional endbr64 before it, or nullopt.
    std::optional<std::size_t> matches(std::uint64_t vaddr, const std::vector<int>& pattern,
                                       std::vector<unsigned char>& c) {
        static const unsigned char kEndbr[] = {0xf3, 0x0f, 0x1e, 0xfa};
        for (const std::size_t at : {std::size_t{4}, std::size_t{0}}) {
            c = code(vaddr, at + pattern.size());
            if (c.empty()) continue;
            if (at == 4 && std::memcmp(c.data(), kEndbr, 4) != 0) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < pattern.size(); ++i) {
                same = pattern[i] < 0 || c[at + i] == pattern[i];
            }
            if (same) return at;
        }
        return std::nullopt;
    }

    static std::int32_t displacement(const std::vector<unsigned char>& c, std::size_t at) {
        std::int32_t d;
        std::memcpy(&d, c.data() + at, 4);
        return d;
    }

    // Whether the function at `vaddr` is the C runtime's _init as crti
    // and crtn make it on x86-64: call __gmon_start__ when something
    // defines it, and return. The module must not define __gmon_start__.
    bool isRuntimeInit(std::uint64_t vaddr, const ModuleImage& image) {
        if (machine_ != EM_X86_64) return false;
        static const std::vector<int> kInit = {
            0x48, 0x83, 0xec, 0x08, 0x48, 0x8b, 0x05, -1, -1, -1, -1,  // sub rsp; mov rax, [rip+d]
            0x48, 0x85, 0xc0, 0x74, 0x02, 0xff, 0xd0,                  // test; je; call *rax
            0x48, 0x83, 0xc4, 0x08, 0xc3};                             // add rsp; ret
        std::vector<unsigned char> c;
        const auto at = matches(vaddr, kInit, c);
        if (!at) return false;
        const std::uint64_t got = vaddr + *at + 11 + static_cast<std::int64_t>(displacement(c, *at + 7));
        return slotImports(got, "__gmon_start__", image);
    }

    // Whether the function at `vaddr` is crtbegin's register_tm_clones on
    // x86-64: it calls nothing but _ITM_registerTMCloneTable when something
    // else defines it, and returns.
    bool isRegisterTmClones(std::uint64_t vaddr, const ModuleImage& image) {
        static const std::vector<int> kTmClones = {
            0x48, 0x8d, 0x3d, -1, -1, -1, -1,  // lea rdi, __TMC_END__
            0x48, 0x8d, 0x35, -1, -1, -1, -1,  // lea rsi, __TMC_END__
            0x48, 0x29, 0xfe, 0x48, 0x89, 0xf0, 0x48, 0xc1, 0xee, 0x3f, 0x48, 0xc1, 0xf8, 0x03,
            0x48, 0x01, 0xc6, 0x48, 0xd1, 0xfe,
            0x74, 0x14,                         // je to the ret
            0x48, 0x8b, 0x05, -1, -1, -1, -1,   // mov rax, [rip+d]
            0x48, 0x85, 0xc0, 0x74, 0x08,       // test; je to the ret
            0xff, 0xe0,                         // jmp *rax
            -1, -1, -1, -1, -1, -1,             // padding
            0xc3};                              // ret
        std::vector<unsigned char> c;
        const auto at = matches(vaddr, kTmClones, c);
        if (!at) return false;
        const std::uint64_t got = vaddr + *at + 43 + static_cast<std::int64_t>(displacement(c, *at + 39));
        return slotImports(got, "_ITM_registerTMCloneTable", image);
    }

    // Whether the function at `vaddr` is crtbegin's frame_dummy on x86-64,
    // by its code, whatever it is named: one jump to register_tm_clones.
    bool isFrameDummy(std::uint64_t vaddr, const ModuleImage& image) {
        if (machine_ != EM_X86_64) return false;
        std::vector<unsigned char> c;
        const auto at = matches(vaddr, {0xe9, -1, -1, -1, -1}, c);
        if (!at) return false;
        return isRegisterTmClones(vaddr + *at + 5 + static_cast<std::int64_t>(displacement(c, *at + 1)), image);
    }

    // crtn's _fini on x86-64: it does nothing.
    bool isRuntimeFini(std::uint64_t vaddr) {
        if (machine_ != EM_X86_64) return false;
        std::vector<unsigned char> c;
        return matches(vaddr, {0x48, 0x83, 0xec, 0x08, 0x48, 0x83, 0xc4, 0x08, 0xc3}, c).has_value();
    }

    // crtbegin's deregister_tm_clones on x86-64: it calls nothing but
    // _ITM_deregisterTMCloneTable when something else defines it.
    bool isDeregisterTmClones(std::uint64_t vaddr, const ModuleImage& image) {
        static const std::vector<int> kTmClones = {
            0x48, 0x8d, 0x3d, -1, -1, -1, -1,  // lea rdi, __TMC_END__
            0x48, 0x8d, 0x05, -1, -1, -1, -1,  // lea rax, __TMC_END__
            0x48, 0x39, 0xf8, 0x74, 0x15,      // cmp; je to the ret
            0x48, 0x8b, 0x05, -1, -1, -1, -1,  // mov rax, [rip+d]
            0x48, 0x85, 0xc0, 0x74, 0x09,      // test; je to the ret
            0xff, 0xe0,                        // jmp *rax
            -1, -1, -1, -1, -1, -1, -1,        // padding
            0xc3};                             // ret
        std::vector<unsigned char> c;
        const auto at = matches(vaddr, kTmClones, c);
        if (!at) return false;
        const std::uint64_t got = vaddr + *at + 26 + static_cast<std::int64_t>(displacement(c, *at + 22));
        return slotImports(got, "_ITM_deregisterTMCloneTable", image);
    }

    // Whether `vaddr` is a PLT entry that jumps through the word at `got`.
    bool isPltThrough(std::uint64_t vaddr, std::uint64_t got) {
        std::vector<unsigned char> c;
        for (const std::vector<int>& entry : {std::vector<int>{0xff, 0x25, -1, -1, -1, -1},
                                              std::vector<int>{0xf2, 0xff, 0x25, -1, -1, -1, -1}}) {
            if (const auto at = matches(vaddr, entry, c)) {
                const std::size_t jmp = *at + entry.size() - 4;
                if (vaddr + jmp + 4 + static_cast<std::int64_t>(displacement(c, jmp)) == got) return true;
            }
        }
        return false;
    }

    // crtbegin's __do_global_dtors_aux on x86-64: once, it calls
    // __cxa_finalize (undefined, the C library's) for this object when
    // there is one, then deregister_tm_clones.
    bool isDoGlobalDtorsAux(std::uint64_t vaddr, const ModuleImage& image) {
        if (machine_ != EM_X86_64) return false;
        static const std::vector<int> kDtorsAux = {
            0x80, 0x3d, -1, -1, -1, -1, 0x00,        // cmpb $0, completed
            0x75, 0x2b,                              // jne to the last ret
            0x55,                                    // push rbp
            0x48, 0x83, 0x3d, -1, -1, -1, -1, 0x00,  // cmpq $0, __cxa_finalize's slot
            0x48, 0x89, 0xe5, 0x74, 0x0c,            // mov rbp, rsp; je past the call
            0x48, 0x8b, 0x3d, -1, -1, -1, -1,        // mov rdi, __dso_handle
            0xe8, -1, -1, -1, -1,                    // call __cxa_finalize@plt
            0xe8, -1, -1, -1, -1,                    // call deregister_tm_clones
            0xc6, 0x05, -1, -1, -1, -1, 0x01,        // movb $1, completed
            0x5d, 0xc3,                              // pop rbp; ret
            -1, -1, -1,                              // padding
            0xc3};                                   // ret
        std::vector<unsigned char> c;
        const auto at = matches(vaddr, kDtorsAux, c);
        if (!at) return false;
        const std::size_t a = *at;
        const std::uint64_t got = vaddr + a + 18 + static_cast<std::int64_t>(displacement(c, a + 13));
        const std::uint64_t plt = vaddr + a + 35 + static_cast<std::int64_t>(displacement(c, a + 31));
        const std::uint64_t deregister = vaddr + a + 40 + static_cast<std::int64_t>(displacement(c, a + 36));
        return slotImports(got, "__cxa_finalize", image) && isPltThrough(plt, got) &&
               isDeregisterTmClones(deregister, image);
    }

    static bool sanitizerName(const std::string& name) {
        for (const char* prefix : {"_sub_I_00099_", "_sub_D_00099_", "asan.module_ctor", "tsan.module_ctor",
                                   "msan.module_ctor", "hwasan.module_ctor", "sancov.module_ctor",
                                   "asan.module_dtor", "tsan.module_dtor", "msan.module_dtor",
                                   "hwasan.module_dtor"}) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    void readTable(ModuleImage& image, std::int64_t at, std::int64_t sizeTag, const char* source) {
        const auto table = tag(at);
        const auto size = tag(sizeTag);
        if (!table || !size || *size == 0) return;
        if (*size % 8 != 0 || *size > (1u << 20)) {
            throw ElfError(std::string(source) + " of " + std::to_string(*size) + " bytes");
        }
        chunk(*table, *size, ELF_T_XWORD, source);
        for (std::uint64_t i = 0; i < *size / 8; ++i) {
            StartupFunction f;
            f.address = slot(*table + i * 8);
            f.source = std::string(source) + "[" + std::to_string(i) + "]";
            f.name = nameAt(f.address);
            // crtbegin's frame_dummy and __do_global_dtors_aux are told by
            // their code, never by their names.
            if (at == DT_INIT_ARRAY && !frameDummySeen_ && isFrameDummy(f.address, image)) {
                f.owner = StartupFunction::Owner::Runtime;
                frameDummySeen_ = true;
            } else if (at == DT_FINI_ARRAY && !dtorsAuxSeen_ && isDoGlobalDtorsAux(f.address, image)) {
                f.owner = StartupFunction::Owner::Runtime;
                dtorsAuxSeen_ = true;
            } else if (image.sanitizerRuntime && sanitizerName(f.name)) {
                f.owner = StartupFunction::Owner::Sanitizer;
            }
            image.startup.push_back(std::move(f));
        }
    }

    void readStartup(ModuleImage& image) {
        if (const auto init = tag(DT_INIT)) {
            StartupFunction f;
            f.address = *init;
            f.source = "DT_INIT";
            f.name = nameAt(*init);
            if (isRuntimeInit(*init, image)) f.owner = StartupFunction::Owner::Runtime;
            image.startup.push_back(std::move(f));
        }
        readTable(image, DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAY");
        readTable(image, DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY");
        // What the loader runs when the module is unloaded.
        if (const auto fini = tag(DT_FINI)) {
            StartupFunction f;
            f.address = *fini;
            f.source = "DT_FINI";
            f.name = nameAt(*fini);
            if (isRuntimeFini(*fini)) f.owner = StartupFunction::Owner::Runtime;
            image.startup.push_back(std::move(f));
        }
        readTable(image, DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY");
        for (const GElf_Rela& r : relocations_) {
            if (!isIrelative(static_cast<unsigned>(GELF_R_TYPE(r.r_info)))) continue;
            StartupFunction f;
            f.address = static_cast<std::uint64_t>(r.r_addend);
            f.source = "IRELATIVE relocation at " + hex(r.r_offset);
            f.name = nameAt(f.address);
            image.startup.push_back(std::move(f));
        }
        for (const DynamicSymbol& s : image.symbols) {
            if (s.defined && s.type == STT_GNU_IFUNC) {
                StartupFunction f;
                f.address = s.value;
                f.source = "IFUNC symbol " + s.name;
                f.name = nameAt(s.value);
                image.startup.push_back(std::move(f));
            }
        }
    }

    const std::vector<unsigned char>& bytes_;
    std::unique_ptr<Elf, ElfCloser> elf_;
    unsigned machine_ = 0;
    std::vector<Segment> segments_;
    std::vector<std::pair<std::int64_t, std::uint64_t>> dyn_;
    std::string strings_;
    std::vector<GElf_Rela> relocations_;
    std::map<std::uint64_t, std::string> names_;
    const std::vector<DynamicSymbol>* symbols_ = nullptr;
    Elf_Data empty_{};
    bool frameDummySeen_ = false;
    bool dtorsAuxSeen_ = false;
};

// The folders the loader searches by default and ld.so.cache lists: a
// library found there is the system's.
bool isSystemFolder(const std::filesystem::path& folder) {
    static const char* const kSystem[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64",
                                          "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"};
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
    for (const char* system : kSystem) {
        std::error_code same;
        if (std::filesystem::equivalent(real, system, same)) return true;
    }
    return false;
}

// The folders of a RUNPATH or RPATH, with $ORIGIN (or ${ORIGIN}) as the
// folder of the object that names them, and $LIB as the loader reads it.
std::vector<std::filesystem::path> searchFolders(const std::string& list, const std::filesystem::path& origin) {
    std::vector<std::filesystem::path> folders;
    std::size_t start = 0;
    for (;;) {
        const auto end = list.find(':', start);
        std::string entry = list.substr(start, end - start);
        for (const auto& [token, value] :
             {std::pair<std::string, std::string>{"${ORIGIN}", origin.string()}, {"$ORIGIN", origin.string()},
              {"${LIB}", "lib/x86_64-linux-gnu"}, {"$LIB", "lib/x86_64-linux-gnu"},
              {"${PLATFORM}", "x86_64"}, {"$PLATFORM", "x86_64"}}) {
            for (std::size_t at; (at = entry.find(token)) != std::string::npos;) entry.replace(at, token.size(), value);
        }
        if (!entry.empty()) folders.emplace_back(entry);
        if (end == std::string::npos) return folders;
        start = end + 1;
    }
}

// A list of folders to search and how to say where it came from.
struct SearchList {
    std::vector<std::filesystem::path> folders;
    std::string words;
    std::string owner;  // the file name of the object it is of
};

// The lists the loader searches, in order, for a library `image` (at
// `path`) names: without a DT_RUNPATH of its own, its DT_RPATH and then
// the DT_RPATH of each object up the chain that loaded it (`loaders`,
// nearest first; an object's DT_RPATH counts only where it has no
// DT_RUNPATH), then its own DT_RUNPATH.
void collectOwn(const std::filesystem::path& path, const ModuleImage& image, std::vector<OwnLibrary>& found,
                std::set<std::filesystem::path>& seen, const std::vector<SearchList>& loaders) {
    std::error_code ec;
    const std::filesystem::path origin = std::filesystem::weakly_canonical(path, ec).parent_path();
    const bool runpath = !image.runpath.empty();
    // What this object's own DT_RPATH adds for the libraries it loads, and
    // those they load in turn.
    std::vector<SearchList> chain;
    if (!runpath && !image.rpath.empty()) {
        chain.push_back({searchFolders(image.rpath, origin), "DT_RPATH " + image.rpath, path.filename().string()});
    }
    std::vector<SearchList> search;
    if (!runpath) {
        search = chain;
        for (const SearchList& up : loaders) {
            search.push_back(up);
            search.back().words += " of " + up.owner;
        }
    } else {
        search.push_back({searchFolders(image.runpath, origin), "DT_RUNPATH " + image.runpath, {}});
    }
    std::vector<SearchList> below = chain;
    below.insert(below.end(), loaders.begin(), loaders.end());
    std::vector<std::pair<std::string, std::string>> loaded;
    for (const std::string& needed : image.needed) loaded.emplace_back("DT_NEEDED", needed);
    loaded.insert(loaded.end(), image.filtees.begin(), image.filtees.end());
    for (const auto& [tag, needed] : loaded) {
        std::filesystem::path file;
        std::string how;
        if (needed.find('/') != std::string::npos) {
            // Read only as a file (never a device or a FIFO); what the
            // loader cannot load either stops the module loading at all.
            if (!std::filesystem::is_regular_file(needed, ec)) continue;
            file = needed;
            how = tag + " " + needed + ", a path";
        } else {
            bool done = false;
            for (const SearchList& list : search) {
                for (const std::filesystem::path& folder : list.folders) {
                    const std::filesystem::path candidate = folder / needed;
                    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
                    if (!isSystemFolder(folder)) {
                        file = candidate;
                        how = tag + " " + needed + " through " + list.words;
                    }
                    done = true;
                    break;
                }
                if (done) break;
            }
        }
        if (file.empty()) continue;
        const std::filesystem::path key = std::filesystem::weakly_canonical(file, ec);
        if (!seen.insert(key).second) continue;
        ModuleImage own;
        try {
            own = readModule(file);
        } catch (const ElfError& e) {
            throw ElfError(file.string() + " (" + how + "): " + e.what());
        }
        found.push_back({file, how, own});
        collectOwn(file, own, found, seen, below);
    }
}

}  // namespace

std::vector<OwnLibrary> ownLibraries(const std::filesystem::path& path, const ModuleImage& image) {
    std::vector<OwnLibrary> found;
    std::set<std::filesystem::path> seen;
    std::error_code ec;
    seen.insert(std::filesystem::weakly_canonical(path, ec));
    collectOwn(path, image, found, seen, {});
    return found;
}

ModuleImage readModule(const std::vector<unsigned char>& bytes) { return Reader(bytes).read(); }

ModuleImage readModule(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ElfError("cannot read " + path.string());
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
    return readModule(bytes);
}

std::vector<std::string> exportedNames(const ModuleImage& image) {
    std::vector<std::string> names;
    for (const DynamicSymbol& s : image.symbols) {
        if (!s.defined || s.binding == STB_LOCAL) continue;
        if (s.visibility != STV_DEFAULT && s.visibility != STV_PROTECTED) continue;
        names.push_back(s.name);
    }
    return names;
}

}  // namespace zelk::validate::elf
