// The host layer's refusals: each broken module gives one clear error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "hostlib/host.h"

namespace zelk::test {
namespace {

std::string fake(const std::string& kind) {
    return std::string(ZELK_FAKE_DIR) + "/" + host::moduleFileName("fake_module_" + kind);
}

// An empty result means the module loaded, so a broken module that is wrongly accepted fails the
// search for its reason. An exception of another type is not caught here and fails the test by
// itself.
std::string loadError(const std::string& path) {
    try {
        host::Module::load(path);
    } catch (const host::HostError& e) {
        return e.what();
    }
    return "";
}

TEST(HostLoader, RefusesBrokenModulesWithAClearReason) {
    const std::string missing = std::string(ZELK_FAKE_DIR) + "/no-such-module";
    const std::string notLoadable = std::string(ZELK_FAKE_DIR) + "/not-a-module.bin";
    std::ofstream(notLoadable) << "not a library";
#if !defined(_WIN32)
    // The module built for another machine (its header says so), and for
    // a 32-bit one.
#if defined(__aarch64__)
    const std::string foreignWords = "x86-64 (64-bit, little-endian)", nativeWords = "AArch64 (64-bit, little-endian)";
    const std::uint16_t foreignMachine = 62;  // EM_X86_64
#else
    const std::string foreignWords = "AArch64 (64-bit, little-endian)", nativeWords = "x86-64 (64-bit, little-endian)";
    const std::uint16_t foreignMachine = 183;  // EM_AARCH64
#endif
    // Copies the good module and changes two fields of its ELF header: byte 4 is the class (1 for
    // 32-bit, 2 for 64-bit) and bytes 18 and 19 hold the machine number. On a little-endian host,
    // 183 is stored as B7 00. The rest stays intact, so the header alone must cause the refusal.
    // The output stream is a temporary and closes before the path is returned, so the loader sees
    // the whole file.
    const auto patched = [](const std::string& name, std::uint16_t machine, unsigned char elfClass) {
        std::ifstream in(ZELK_FAKE_GOOD, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        bytes[4] = static_cast<char>(elfClass);
        std::memcpy(bytes.data() + 18, &machine, sizeof machine);
        const std::string path = std::string(ZELK_FAKE_DIR) + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    const std::string foreign = patched("foreign-machine.bin", foreignMachine, 2);
    const std::string foreign32 = patched("foreign-class.bin", 3, 1);  // EM_386, ELFCLASS32
    // Cut to its first half: the loader would map pages past its end.
    const std::string cut = std::string(ZELK_FAKE_DIR) + "/cut-in-half.bin";
    {
        // The first half still holds the intact ELF header, so this file gets past the header
        // checks and has to be refused for its segments.
        std::ifstream in(ZELK_FAKE_GOOD, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
#endif
    struct Case {
        std::string path;
        // A part of the message, not all of it. Reasons that start with a colon also pin down that
        // the text follows directly after what names the module.
        std::string reason;
    };
    const Case cases[] = {
        {missing, "module not found"},
        {notLoadable, "cannot load module"},
        {ZELK_FAKE_NO_EXPORT, "does not export ZELKGetDSPDescriptionEx"},
        {ZELK_FAKE_NULL_READ, "has no read callback"},
        {ZELK_FAKE_SMALL_UNIT, "unit size 471 is smaller than the host's part (472 bytes)"},
        // Hostile descriptors: refused before anything they point to is followed.
        {fake("huge_unit"), ": unit size 2147483647 is beyond the host's limit of 67108864 bytes"},
        {fake("huge_count"), ": parameter count 100000000 is outside the host's limits of 0 to 4096"},
        {fake("bad_table"), ": parameter table at 0x10 (2 rows of 56 bytes) is not readable"},
        {fake("bad_description"), ": parameter 1's description at 0x1 is not readable"},
        {fake("bad_descriptor"), ": the descriptor at 0x1 is not readable"},
        {fake("unterminated_name"), ": the name is not NUL-terminated within its 32 bytes"},
        {fake("unterminated_parameter"),
         ": parameter 1's name is not NUL-terminated within its 16 bytes"},
        {fake("long_description"),
         ": parameter 0's description is not NUL-terminated within 65536 bytes"},
        {fake("bad_callback"), ": reset callback at 0x8 is not in readable memory"},
        {ZELK_FAKE_DIR, "is a folder, not a module file"},
        {"", "an empty module name"},
        // One past each limit.
        {fake("count_past_limit"), ": parameter count 4097 is outside the host's limits of 0 to 4096"},
        {fake("unit_past_limit"), ": unit size 67108865 is beyond the host's limit of 67108864 bytes"},
#if !defined(_WIN32)
        {foreign, "it is built for " + foreignWords + ", this host is " + nativeWords},
        {foreign32, "it is built for x86 (32-bit, little-endian), this host is " + nativeWords},
        {cut, "cannot load module " + cut + ": it is cut short or damaged (its loadable segments run past the end"},
        {notLoadable, "cannot load module " + notLoadable + ": it is not a shared library (it has no ELF header)"},
#endif
#if defined(__linux__)
        // The OS loader's own refusals, in plain words and with the module named once.
        {fake("undefined_symbol"), "cannot load module " + fake("undefined_symbol") +
                                       ": it uses the symbol zelk_fake_absent_function, which neither it nor the "
                                       "libraries it needs define"},
        {fake("missing_library"), "cannot load module " + fake("missing_library") +
                                      ": it needs the library libzelk_fake_absent.so, which is not on the system's "
                                      "library path"},
#endif
    };
    for (const Case& c : cases) {
        const std::string error = loadError(c.path);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": '" << error << "'";
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // The first and last positions agree when the path occurs once, or not at all. An empty
        // path must be left out: find gives 0 for it but rfind gives the message's length, so the
        // check would fail on any nonempty message.
        if (!c.path.empty()) {
            EXPECT_EQ(error.find(c.path), error.rfind(c.path)) << "named twice: " << error;
        }
    }
}

// Two pages, the second one unreadable: a record that runs into it must be
// refused, and one that ends just before it read.
class GuardedPages {
public:
    // Reserves both pages in one mapping, so they are adjacent, then takes all access away from
    // the second. Protection works on whole pages, so the boundary has to lie at a multiple of the
    // page size.
    GuardedPages() {
#if defined(_WIN32)
        page_ = 4096;
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<char*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + page_, page_, PROT_NONE);
#endif
    }
    ~GuardedPages() {
#if defined(_WIN32)
        // MEM_RELEASE frees the whole reservation and requires a size of 0.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * page_);
#endif
    }
    // Gives the last n bytes before the unreadable page; n must not exceed page_. With a 4096-byte
    // page, lastBytes(8) starts at offset 4088 and byte 4095 is the last readable one.
    char* lastBytes(std::size_t n) { return base_ + page_ - n; }

private:
    char* base_;
    std::size_t page_;
};

// At each limit the host reads the module, and treats every result but 0
// as a failure.
TEST(HostLoader, ReadsAModuleAtEachLimit) {
    for (const char* kind : {"count_at_limit", "unit_at_limit", "description_at_limit", "descriptor_at_page_end"}) {
        EXPECT_EQ(loadError(fake(kind)), "") << kind;
    }
    // The count must come through unchanged, not merely be accepted. The temporary module lives
    // until the end of the statement, so its descriptor can still be read here.
    EXPECT_EQ(host::Module::load(fake("count_at_limit"))->descriptor().parameterCount, 4096);
    EXPECT_EQ(std::strlen(host::Module::load(fake("description_at_limit"))->descriptor().parameters[0].description),
              65535u);
    try {
        // Loading is expected to succeed; the refusal must come from making the unit, which is
        // where the result of create is judged.
        host::makeUnit(host::Module::load(fake("create_positive")));
        ADD_FAILURE() << "a create that returns 2 was taken for a success";
    } catch (const host::HostError& e) {
        EXPECT_NE(std::string(e.what()).find(": create returned 2"), std::string::npos) << e.what();
    }
}

TEST(HostMemoryProbe, CopiesOnlyWhatIsReadable) {
    GuardedPages pages;
    char* tail = pages.lastBytes(8);
    // Seven letters and the NUL fill the eight bytes exactly, so the string ends on the last
    // readable byte.
    std::memcpy(tail, "abcdefg", 8);
    char copy[16] = {};
    EXPECT_TRUE(host::copyReadable(tail, copy, 8));
    EXPECT_STREQ(copy, "abcdefg");
    // One byte more crosses into the unreadable page, and the next check starts inside it. Both
    // must return false instead of crashing the process.
    EXPECT_FALSE(host::copyReadable(tail, copy, 9));
    EXPECT_FALSE(host::copyReadable(tail + 8, copy, 1));
    EXPECT_FALSE(host::copyReadable(nullptr, copy, 1));
    EXPECT_FALSE(host::copyReadable(reinterpret_cast<const void*>(std::uintptr_t{0x10}), copy, 4));
}

TEST(HostSearchPath, SplitsAndFindsTheFirstMatchWithOrWithoutTheSuffix) {
#if defined(_WIN32)
    const std::string value = "a;;b;";
#else
    // Holds an empty entry in the middle and one at the end; both must be dropped, leaving two
    // folders.
    const std::string value = "a::b:";
#endif
    const auto folders = host::splitSearchPath(value);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], "a");
    EXPECT_EQ(folders[1], "b");
    EXPECT_TRUE(host::isBareName("fake_module_good"));
    EXPECT_FALSE(host::isBareName("./fake_module_good"));
    // The first folder does not exist, so the search has to step over it without an error and go
    // on to the second.
    const std::vector<std::filesystem::path> path{"no-such-folder", ZELK_FAKE_DIR};
    const std::filesystem::path want = std::filesystem::path(ZELK_FAKE_DIR) / host::moduleFileName("fake_module_good");
    EXPECT_EQ(host::findOnSearchPath("fake_module_good", path), want);
    // A name that already has the platform's file name form must not get it applied a second time.
    EXPECT_EQ(host::findOnSearchPath(host::moduleFileName("fake_module_good"), path), want);
    EXPECT_TRUE(host::findOnSearchPath("fake_module_none", path).empty());
}

TEST(HostLoader, FindsParametersByIndexOrUnambiguousPrefix) {
    const auto module = host::Module::load(ZELK_FAKE_GOOD);
    EXPECT_EQ(module->findParameter("0"), 0);
    EXPECT_EQ(module->findParameter("1"), 1);
    EXPECT_EQ(module->findParameter("cutoff FREQ"), 0);
    EXPECT_EQ(module->findParameter("Cutoff f"), 0);
    EXPECT_EQ(module->findParameter("cutoff q"), 1);
    // "cut" fits both rows, an empty text would be a prefix of every name, and "cutoff freqs" is
    // longer than the name it resembles.
    for (const char* bad : {"cut", "2", "-1", "x", "", "cutoff freqs"}) {
        EXPECT_THROW(module->findParameter(bad), host::HostError) << bad;
    }
    // A whole name wins over the longer names it is a prefix of.
    const auto prefixes = host::Module::load(fake("prefix_names"));
    EXPECT_EQ(prefixes->findParameter("cut"), 1);
    EXPECT_EQ(prefixes->findParameter("CUT"), 1);
    // Row 1 is named "Cut" here, so "cuto" can only begin "Cutoff freq", while "cu" begins both
    // names and equals neither.
    EXPECT_EQ(prefixes->findParameter("cuto"), 0);
    EXPECT_THROW(prefixes->findParameter("cu"), host::HostError);
}

TEST(HostUnitSetup, FillsTheHostPartAndPassesSetParameterOn) {
    const auto module = host::Module::load(ZELK_FAKE_GOOD);
    host::Unit unit(module, {96000, 0x00F0});
    HostUnit* raw = unit.raw();
    EXPECT_EQ(unit.size(), sizeof(HostUnit));
    EXPECT_EQ(raw->system->outputRate, 96000);
    EXPECT_EQ(raw->state.channelMask, 0x00F0);
    // The same pointer, not an equal table: the description is copied but the parameter rows are
    // shared.
    EXPECT_EQ(raw->descriptionCopy.parameters, module->descriptor().parameters);
    EXPECT_EQ(raw->methods->setParameter(raw, 0, 1.0f), 0);
    // Callbacks receive only the state pointer, so the way back from it to the enclosing unit must
    // be exact.
    EXPECT_EQ(HostUnit::fromState(unit.state()), raw);
}

}  // namespace
}  // namespace zelk::test
