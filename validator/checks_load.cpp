// Loading: the module's one export, its descriptor and its lifetime.
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlib/loader.h"
#include "validator/check.h"
#include "validator/elf_reader.h"

namespace zelk::validate {

namespace {

elf::ModuleImage image(Context& context) {
    try {
        return elf::readModule(context.path());
    } catch (const elf::ElfError& e) {
        fail("%s", e.what());
    }
}

std::string describe(const elf::StartupFunction& f) {
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(f.address));
    if (f.name.empty()) return f.source + " at " + address;
    int status = 0;
    char* readable = abi::__cxa_demangle(f.name.c_str(), nullptr, nullptr, &status);
    const std::string name = status == 0 && readable != nullptr ? readable : f.name;
    std::free(readable);
    return f.source + " " + name;
}

}  // namespace

void checkExports(Context& context) {
    const std::vector<std::string> names = elf::exportedNames(image(context));
    if (names.size() == 1 && names[0] == ZELK_DESCRIPTION_EXPORT) return;
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : " ") + n;
    fail("exports [%s], want only " ZELK_DESCRIPTION_EXPORT, list.c_str());
}

// No code of the module's own runs when it is loaded or unloaded: whatever
// the loader runs (DT_INIT, the init and pre-init arrays, IFUNC resolvers,
// IRELATIVE relocations; DT_FINI and the fini array) is the C runtime's
// own, told by its code (crti's _init and crtn's _fini, crtbegin's
// frame_dummy and __do_global_dtors_aux), or a sanitizer's constructor or
// destructor in a module built with one. The same holds for every library of the module's own that the
// loader loads with it (one beside it, found through $ORIGIN, say), and
// such a library may not define what the runtime's code calls when it is
// defined (__gmon_start__, _ITM_registerTMCloneTable).
void checkNoStartupCode(Context& context) {
    const elf::ModuleImage module = image(context);
    std::string own;
    const auto judge = [&](const elf::ModuleImage& file, const std::string& where) {
        for (const elf::StartupFunction& f : file.startup) {
            if (f.owner != elf::StartupFunction::Owner::Module) continue;
            own += (own.empty() ? "" : ", ") + where + describe(f);
        }
    };
    judge(module, "");
    std::vector<elf::OwnLibrary> libraries;
    try {
        libraries = elf::ownLibraries(context.path(), module);
    } catch (const elf::ElfError& e) {
        fail("%s", e.what());
    }
    for (const elf::OwnLibrary& library : libraries) {
        const std::string where = library.path.filename().string() + " (" + library.how + "): ";
        judge(library.image, where);
        for (const elf::DynamicSymbol& s : library.image.symbols) {
            if (s.defined && (s.name == "__gmon_start__" || s.name == "_ITM_registerTMCloneTable")) {
                own += (own.empty() ? "" : ", ") + where + "defines " + s.name +
                       ", which the C runtime's start-up code calls";
            }
        }
    }
    if (!own.empty()) throw CheckFailure("code of the module's own runs at load or unload: " + own);
}

// The same record on every call, one after another and from many threads
// at once: a module that clears and refills its record on each call shows
// a thread a record torn by another's call.
void checkDescriptorStable(Context& context) {
    const DSPGetDescriptionFn entry = context.module()->entry();
    const DSPDescriptionEx* first = entry();
    DSPDescriptionEx before;
    std::memcpy(&before, first, sizeof before);
    for (int call = 2; call <= 4; ++call) {
        const DSPDescriptionEx* again = entry();
        if (again != first) fail("call %d returned %p, the first call %p", call,
                                 static_cast<const void*>(again), static_cast<const void*>(first));
        if (std::memcmp(again, &before, sizeof before) != 0) {
            fail("the descriptor's bytes changed between call 1 and call %d", call);
        }
    }
    // The callers run for at least a fifth of a second, and one more thread
    // only reads the record meanwhile: a call preempted while it rewrites
    // the record is seen even where the threads get few cores.
    constexpr int kThreads = 16;
    constexpr int kCalls = 5000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::atomic<int> ready{0};
    std::atomic<int> callersLeft{kThreads};
    std::atomic<int> differing{0};
    std::atomic<int> moved{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads + 1) std::this_thread::yield();
            DSPDescriptionEx seen;
            for (int call = 0; call < kCalls || std::chrono::steady_clock::now() < until; ++call) {
                const DSPDescriptionEx* d = entry();
                if (d != first) {
                    moved.fetch_add(1);
                    continue;
                }
                std::memcpy(&seen, d, sizeof seen);
                if (std::memcmp(&seen, &before, sizeof seen) != 0) differing.fetch_add(1);
                if (differing.load(std::memory_order_relaxed) != 0) break;
            }
            callersLeft.fetch_sub(1);
        });
    }
    threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads + 1) std::this_thread::yield();
        DSPDescriptionEx seen;
        while (callersLeft.load() > 0 && differing.load(std::memory_order_relaxed) == 0) {
            std::memcpy(&seen, first, sizeof seen);
            if (std::memcmp(&seen, &before, sizeof seen) != 0) differing.fetch_add(1);
        }
    });
    for (std::thread& th : threads) th.join();
    if (moved.load() != 0 || differing.load() != 0) {
        fail("called from %d threads at once, %d times each: %d calls returned another address and %d "
             "saw a record other than the first (torn by another thread's call)",
             kThreads, kCalls, moved.load(), differing.load());
    }
}

// Callbacks and unit size straight from the entry point, so a bad
// descriptor is named rather than refused by the host layer.
void checkCallbacks(Context& context) {
    host::SharedLibrary library = [&] {
        try {
            return host::SharedLibrary::open(context.path());
        } catch (const host::HostError& e) {
            throw CheckFailure(e.what());
        }
    }();
    auto entry = reinterpret_cast<DSPGetDescriptionFn>(library.symbol(ZELK_DESCRIPTION_EXPORT));
    if (entry == nullptr) fail("no export named " ZELK_DESCRIPTION_EXPORT);
    const DSPDescriptionEx* d = entry();
    if (d == nullptr) fail(ZELK_DESCRIPTION_EXPORT " returned null");
    const struct {
        const char* name;
        const void* fn;
    } callbacks[] = {
        {"create", reinterpret_cast<const void*>(d->create)},
        {"reset", reinterpret_cast<const void*>(d->reset)},
        {"read", reinterpret_cast<const void*>(d->read)},
        {"set-parameter", reinterpret_cast<const void*>(d->setParameter)},
        {"get-parameter", reinterpret_cast<const void*>(d->getParameter)},
        {"memory-used", reinterpret_cast<const void*>(d->getMemoryUsed)},
    };
    for (const auto& c : callbacks) {
        if (c.fn == nullptr) fail("the %s callback is missing", c.name);
    }
    if (d->unitSize < static_cast<std::int32_t>(sizeof(HostUnit))) {
        fail("unit size %d does not cover the host's %zu bytes", d->unitSize, sizeof(HostUnit));
    }
    if (d->parameterCount < 0 || (d->parameterCount > 0 && d->parameters == nullptr)) {
        fail("parameter count %d with table %p", d->parameterCount,
             static_cast<const void*>(d->parameters));
    }
}

void checkLoadCycles(Context& context) {
    for (int cycle = 0; cycle < 16; ++cycle) {
        std::shared_ptr<host::Module> module;
        try {
            module = host::Module::load(context.path());
        } catch (const host::HostError& e) {
            fail("cycle %d: %s", cycle, e.what());
        }
        host::Unit unit(module, {48000, 0xFFFF});
        if (const std::int32_t r = unit.create(); r != kResultOk) {
            fail("cycle %d: create returned %d", cycle, r);
        }
        GuardedBuffer in(context.noise(256)), out(256);
        callRead(unit, in.data(), out.data(), 128, 2);
    }
}

}  // namespace zelk::validate
