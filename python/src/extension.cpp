// zelk._zelk: the compiled half of the Python package. It drives modules
// through the reference host library, measures responses with the
// analysis library and checks output formats with the audio library, the
// code zelk-host uses; the Python half (zelk/__init__.py) turns keyword
// arguments into the tool's NAME=VALUE texts and shapes the arrays.
//
// A loop over blocks runs with the GIL released when it is long enough
// for that to pay (see kReleaseSamples), so Python threads process in
// parallel; a short one keeps the GIL. Arrays arrive here as (frames,
// channels) views of any strides and of the sample types samples.h takes,
// with the output array already made; blocks move between them and the
// module through a Transfer, which reads and writes float32 C-contiguous
// arrays in place. While the GIL is released nothing here touches a
// Python object: the loops see only the raw memory of the two arrays,
// which the call's own references keep alive. Module.process and
// Unit.process themselves are C functions here (namespace fast) that take
// the common calls without a Python-level call, and a thread taking the
// GIL back after a long call waits a moment awake before it asks (see
// GilReleased): both keep the threads from sleeping on the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cxxabi.h>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <chrono>
#include <atomic>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/response.h"
#include "audio/audio_format.h"
#include "audio/errors.h"
#include "hostlib/automation.h"
#include "hostlib/host.h"
#include "hostlib/parameters.h"
#include "hostlib/values.h"
#include "samples.h"

namespace py = pybind11;

namespace zelk::python {
namespace {

// A module failure, as ZelkError, in the host library's words with the
// module named by the path it was loaded from: a private copy is loaded
// from an anonymous file whose /proc path would mean nothing to a caller.
class CallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `f`, turning the host and analysis libraries' failures into
// CallError with `loaded` (the path the library saw) replaced by `shown`.
template <class F>
auto naming(const std::string& loaded, const std::string& shown, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const host::HostError& e) {
        std::string message = e.what();
        const std::size_t at = message.find(loaded);
        if (!shown.empty() && !loaded.empty() && at != std::string::npos) message.replace(at, loaded.size(), shown);
        throw CallError(message);
    } catch (const analysis::Error& e) {
        std::string message = e.what();
        const std::size_t at = message.find(loaded);
        if (!shown.empty() && !loaded.empty() && at != std::string::npos) message.replace(at, loaded.size(), shown);
        throw CallError(message);
    }
}

// A module's text as Python text: bytes that are not UTF-8 become U+FFFD,
// as in the tool's JSON.
py::str text(const std::string& bytes) {
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

constexpr std::size_t kModuleChannels = 16;

// Calls on fewer samples (frames times channels) than this keep the GIL;
// longer ones release it while their blocks run. Releasing costs a
// hand-over of the GIL, and with several threads waiting for it a
// hand-over wakes a sleeping thread, which costs far more than a short
// block takes to filter: 8 threads each calling Unit.process on 64-frame
// stereo blocks with the GIL released got through an eighth of what one
// thread does alone. Measured by the sweep in bench/python_threads.py
// (`make bench`): 8 threads on stereo blocks of 64 to 65536 frames, with
// the GIL always released and always kept. On a 15-core x86-64 machine
// releasing gave 0.17 times the throughput of keeping at 4096 samples,
// 0.56 at 16384, 1.17 at 32768 (some 25 us of filtering) and 3.75 at
// 65536: from 32768 on it pays. The sweep prints the crossover it finds
// beside this value.
constexpr std::size_t kReleaseSamples = 32768;

// The threshold in force: kReleaseSamples unless the benchmark's sweep
// has set another (0: always release; SIZE_MAX: never).
std::atomic<std::size_t> gReleaseSamples{kReleaseSamples};

// The forks of the process so far, counted in each child: a unit's lock
// taken before the last fork is held by a thread that the child has not.
std::atomic<unsigned> gForks{0};

bool releasesGil(std::size_t samples) { return samples >= gReleaseSamples.load(std::memory_order_relaxed); }

// The GIL let go while a long call's blocks run, and taken back after
// them, by a thread that first waits a moment, awake, while another
// thread is between two such calls. A thread that finds the GIL taken
// when it asks for it sleeps until the holder hands it over, and waking
// it costs both threads far more than the holder's Python work between
// two calls (well under a microsecond for Unit.process or
// Module.process): with 8 threads each filtering a second of audio at a
// time, those sleeps were most of what kept them from 8 times one
// thread's throughput. So each thread marks, while it holds the GIL
// after a long call, when it took it back; a thread about to take it
// back waits while a mark younger than kHandOverWait stands, then asks.
// A holder that goes on to other Python work keeps its mark until it
// next lets the GIL go here: waiters then wait out the rest of
// kHandOverWait and ask as before. The mark is a time, read and written
// atomically: nothing here touches a Python object without the GIL.
constexpr std::int64_t kHandOverWaitNs = 3000;

// The wait in force: kHandOverWaitNs unless the benchmark has set
// another (0: never wait, as before).
std::atomic<std::int64_t> gHandOverWaitNs{kHandOverWaitNs};

std::atomic<std::int64_t> gTakenBackAt{0};  // 0: no mark

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The interpreter's end, as this extension sees it: set by an atexit
// handler (see holdThreadsAtExit), which runs before the interpreter
// starts finalizing, while daemon threads still run; and the threads
// between deciding to take the GIL back and having it.
std::atomic<bool> gEnding{false};
std::atomic<int> gTakingBack{0};
std::thread::id gEndingThread;  // the thread that ends the interpreter, which goes on: set before gEnding

// Unlike pybind11's gil_scoped_release, this never lets a finalizing
// interpreter end the thread as it takes the GIL back: Python would end it
// there (pthread_exit), unwinding frames that hold Python objects without
// the GIL. Once the interpreter is ending, a thread that would take the
// GIL back waits for the process's end instead, as Python itself does from
// 3.14 on; the atexit handler waits for those already taking it back. The
// destructor still lets such an unwinding through rather than abort the
// process (noexcept(false), and so no std::optional of it: `release`
// false keeps the GIL).
class GilReleased {
public:
    explicit GilReleased(bool release = true) {
        if (!release) return;
        gTakenBackAt.store(0, std::memory_order_relaxed);
        state_ = PyEval_SaveThread();
    }
    ~GilReleased() noexcept(false) {
        if (state_ == nullptr) return;
        const std::int64_t wait = gHandOverWaitNs.load(std::memory_order_relaxed);
        for (std::int64_t mark = gTakenBackAt.load(std::memory_order_relaxed);
             mark != 0 && nowNs() - mark < wait; mark = gTakenBackAt.load(std::memory_order_relaxed)) {
            pauseBriefly();
        }
        gTakingBack.fetch_add(1);
        if ((gEnding.load() || _Py_IsFinalizing()) && std::this_thread::get_id() != gEndingThread) {
            gTakingBack.fetch_sub(1);
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        PyEval_RestoreThread(state_);
        gTakingBack.fetch_sub(1);
        gTakenBackAt.store(nowNs(), std::memory_order_relaxed);
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// Registered with atexit when the extension is imported: from now on a
// thread that would take the GIL back waits for the process's end (see
// GilReleased), and those already taking it back are let have it first,
// for a second at most, so that none is still waiting for it when the
// interpreter finalizes.
void holdThreadsAtExit() {
    gEndingThread = std::this_thread::get_id();
    gEnding.store(true);
    PyThreadState* state = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (gTakingBack.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    PyEval_RestoreThread(state);
}

// The bytes an array's elements lie in, [first, last).
std::pair<const char*, const char*> extent(const py::array& a) {
    const char* first = static_cast<const char*>(a.data());
    const char* last = first;
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.shape(axis) == 0) return {first, first};
        const py::ssize_t reach = (a.shape(axis) - 1) * a.strides(axis);
        (reach < 0 ? first : last) += reach;
    }
    return {first, last + a.itemsize()};
}

// Whether the bytes of `a` and `b` may overlap, by their bounds, as
// numpy.may_share_memory says; unlike it, without releasing the GIL, which
// for a check this short costs more than it saves.
bool mayShareMemory(const py::array& a, const py::array& b) {
    const auto [aFirst, aLast] = extent(a);
    const auto [bFirst, bLast] = extent(b);
    return aFirst < aLast && bFirst < bLast && aFirst < bLast && bFirst < aLast;
}

// The sample type of `dtype`, if it is one samples.h moves.
std::optional<SampleType> sampleTypeOf(const py::dtype& dtype) {
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'f' && size == 4) return SampleType::Float32;
    if (kind == 'f' && size == 8) return SampleType::Float64;
    if (kind == 'i' && size == 1) return SampleType::Int8;
    if (kind == 'i' && size == 2) return SampleType::Int16;
    if (kind == 'i' && size == 4) return SampleType::Int32;
    if (kind == 'u' && size == 1) return SampleType::UInt8;
    return std::nullopt;
}

// Whether `dtype` is in the other byte order than the machine's (numpy
// writes the machine's as '=', or '|' where order means nothing).
bool swappedOrder(const py::dtype& dtype) {
    return dtype.byteorder() == (std::endian::native == std::endian::little ? '>' : '<');
}

// A (frames, channels) array, or a (frames,) one as one channel, as raw
// memory.
Samples samplesOf(py::array a, bool writable) {
    if (a.ndim() != 1 && a.ndim() != 2) throw py::value_error("expected a (frames, channels) array");
    const py::dtype dtype = a.dtype();
    const std::optional<SampleType> type = sampleTypeOf(dtype);
    if (!type) throw py::type_error("cannot move samples of this type to or from a module");
    Samples s;
    s.type = *type;
    s.swapped = swappedOrder(dtype);
    s.data = writable ? static_cast<char*>(a.mutable_data()) : const_cast<char*>(static_cast<const char*>(a.data()));
    s.frames = static_cast<std::size_t>(a.shape(0));
    s.channels = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
    s.frameStride = a.strides(0);
    s.channelStride = a.ndim() == 2 ? a.strides(1) : a.itemsize();
    if (s.channels < 1 || s.channels > static_cast<std::size_t>(INT32_MAX)) {
        throw py::value_error("an array needs at least one channel");
    }
    return s;
}

// `h` as an array if it is a numpy array itself, not of a subclass (a
// masked array's samples are not all it means), of a sample type moved
// here, with one or two axes; else nothing.
std::optional<py::array> plainArray(py::handle h) {
    if (Py_TYPE(h.ptr()) != py::detail::npy_api::get().PyArray_Type_) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(h);
    if ((a.ndim() != 1 && a.ndim() != 2) || !sampleTypeOf(a.dtype())) return std::nullopt;
    return a;
}

// The output of a direct call: a new array of `x`'s type and of `shape`,
// or `out` when it is a plain writable array of that type and shape that
// is `x` itself (in place) or shares none of its memory. Nothing when
// `out` is anything else: the Python half then checks it, or copies `x`
// first.
std::optional<py::array> directOutput(const py::array& x, const py::object& out,
                                      const std::vector<py::ssize_t>& shape) {
    if (out.is_none()) return py::array(x.dtype(), shape);
    std::optional<py::array> y = plainArray(out);
    if (!y || !y->writeable() || y->ndim() != x.ndim() ||
        !std::equal(shape.begin(), shape.end(), y->shape())) {
        return std::nullopt;
    }
    const py::dtype a = x.dtype();
    const py::dtype b = y->dtype();
    if (sampleTypeOf(a) != sampleTypeOf(b) || swappedOrder(a) != swappedOrder(b)) return std::nullopt;
    if (mayShareMemory(x, *y)) {
        // The very same samples: the same start, and the same step along
        // every axis that has more than one.
        bool inPlace = x.data() == y->data();
        for (py::ssize_t axis = 0; axis < x.ndim(); ++axis) {
            if (x.shape(axis) > 1 && x.strides(axis) != y->strides(axis)) inPlace = false;
        }
        if (!inPlace) return std::nullopt;
    }
    return y;
}

// The output's samples are the input's type in the input's byte order:
// the channels not filtered are copied sample for sample.
void checkSameType(const Samples& in, const Samples& out, std::size_t frames) {
    if (in.type != out.type || in.swapped != out.swapped) throw py::type_error("the output's dtype is not the input's");
    if (out.frames != frames || out.channels != in.channels) throw py::value_error("the output has the wrong shape");
}

// The channels a unit with `mask` filters: the first 16, by their bits.
std::vector<bool> filteredChannels(std::size_t channels, std::uint16_t mask) {
    std::vector<bool> filtered(channels, false);
    for (std::size_t c = 0; c < std::min(channels, kModuleChannels); ++c) filtered[c] = ((mask >> c) & 1u) != 0;
    return filtered;
}

// Frames of other sample types, or of other layouts, go to a unit in
// pieces of this many frames, each one read.
constexpr std::size_t kPieceFrames = 16384;

class PyModule;

// A created unit with a fixed rate, channel count and mask. One lock per
// unit: two threads sharing a unit take turns instead of racing. No thread
// waits for the lock while it holds the GIL (the thread holding the lock
// may be waiting for the GIL): it takes the lock at once if it is free,
// and otherwise releases the GIL first.
class PyUnit {
public:
    // Made as zelk-host makes its unit: create, then memory-used.
    PyUnit(const std::shared_ptr<const host::Module>& module, std::string shown, std::int32_t rate,
           std::int32_t channels, std::uint16_t mask)
        : loaded_(module->path().string()), shown_(std::move(shown)), channels_(channels) {
        naming(loaded_, shown_, [&] {
            unit_ = host::makeUnit(module, {rate, mask});
            UsageTally tally{};
            host::requireSuccess(*module, unit_->getMemoryUsed(&tally), "memory-used");
        });
    }

    std::int32_t channels() const { return channels_; }
    std::int32_t rate() { return unit_->raw()->system->outputRate; }
    std::uint16_t mask() { return unit_->state()->channelMask; }

    void set(std::int32_t index, float value) {
        exclusively(false, [&] { require(unit_->setParameter(index, value), "set-parameter"); });
    }

    std::pair<float, py::str> get(std::int32_t index) {
        host::ParameterReading reading;
        exclusively(false, [&] {
            reading = unit_->getParameter(index);
            require(reading.result, "get-parameter", " for parameter " + std::to_string(index));
        });
        return {reading.value, text(reading.text)};
    }

    void reset() {
        exclusively(false, [&] { require(unit_->reset(), "reset"); });
    }

    // Unit.process's direct way, for a plain array of the unit's channels,
    // (frames, channels) or (frames,) for one channel, and `out` None (the
    // output made here) or an array directOutput takes: the output, filled.
    // None for anything else, which the Python half prepares (or refuses).
    py::object processArray(const py::object& x, const py::object& out) {
        const std::optional<py::array> block = plainArray(x);
        if (!block || (block->ndim() == 1 ? channels_ != 1 : block->shape(1) != channels_)) return py::none();
        std::optional<py::array> y =
            directOutput(*block, out, std::vector<py::ssize_t>(block->shape(), block->shape() + block->ndim()));
        if (!y) return py::none();
        process(*block, *y);
        return *y;
    }

    // `x` through the unit into `y` (as many frames, the same type): in one
    // read when both are float32 C-contiguous, else in pieces.
    void process(const py::array& x, const py::array& y) {
        const Samples in = samplesOf(x, false);
        const Samples out = samplesOf(y, true);
        checkSameType(in, out, in.frames);
        if (in.channels != static_cast<std::size_t>(channels_)) {
            throw py::value_error("the unit has " + std::to_string(channels_) + " channels, the block " +
                                  std::to_string(in.channels));
        }
        if (in.frames == 0) return;
        const bool whole = in.interleavedFloat() && out.interleavedFloat() && in.data != out.data;
        exclusively(releasesGil(in.frames * in.channels), [&] {
            // One read per call, as a host hands the module its block; very
            // long blocks are split where the 32-bit length ends.
            const std::size_t piece = whole ? std::size_t{UINT32_MAX} : std::min(in.frames, kPieceFrames);
            Transfer transfer(in, out, filteredChannels(in.channels, unit_->state()->channelMask), piece);
            for (std::size_t done = 0; done < in.frames; done += piece) {
                const std::size_t length = std::min(piece, in.frames - done);
                require(unit_->read(transfer.input(done, length), transfer.output(done),
                                    static_cast<std::uint32_t>(length), channels_),
                        "read", " at frame " + std::to_string(frames_ + done));
                transfer.commit(done, length);
            }
            frames_ += in.frames;
        });
    }

private:
    // `f` with the unit's lock held, called with the GIL held; `release`
    // runs it without the GIL. The lock is taken at once when it is free;
    // when another thread holds it, the GIL is released while waiting
    // (and stays released for `f` if `release`). `f` touches no Python
    // object.
    template <class F>
    void exclusively(bool release, F&& f) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock() && !release) {
            heldSince_ = gForks.load();
            f();
            return;
        }
        {
            GilReleased unlocked;
            waitFor(lock);
            if (release) {
                // The lock is let go before the GIL is taken back.
                struct Unlock {
                    std::unique_lock<std::timed_mutex>& held;
                    ~Unlock() { held.unlock(); }
                } unlockFirst{lock};
                f();
                return;
            }
        }
        f();
    }

    // Takes `lock` if it is not held yet. A lock held by a thread of the
    // process this one was forked from is never let go here: that is an
    // error, not a wait for ever.
    void waitFor(std::unique_lock<std::timed_mutex>& lock) {
        while (!lock.owns_lock() && !lock.try_lock_for(std::chrono::milliseconds(50))) {
            if (heldSince_ != gForks.load()) {
                throw std::runtime_error(
                    "this unit was inside a call on another thread when the process forked, and cannot be used "
                    "in the child: make a new unit there");
            }
        }
        heldSince_ = gForks.load();
    }

    void require(std::int32_t result, const char* callback, const std::string& where = {}) {
        if (result == kResultOk) return;
        naming(loaded_, shown_, [&] { host::requireSuccess(unit_->module(), result, callback, where); });
    }

    std::string loaded_;
    std::string shown_;
    std::size_t frames_ = 0;  // filtered so far, for the frame a failure names
    std::unique_ptr<host::Unit> unit_;
    std::int32_t channels_;
    std::timed_mutex mutex_;
    // The forks before the lock was last taken (see gForks).
    std::atomic<unsigned> heldSince_{gForks.load()};
};

// What Module.process is called with, checked and parsed by the Python
// half: kept there for the calls that repeat them, so that a call converts
// no argument lists.
struct ProcessSettings {
    std::int32_t rate;
    std::uint32_t block;
    std::optional<std::uint16_t> mask;  // none: all channels, of at most 16
    std::size_t tailFrames;
    std::vector<std::pair<std::int32_t, float>> params;
    std::vector<host::Automation> automations;
};

// Module.process's settings for one module: arrays through a fresh unit.
class PySettings {
public:
    PySettings(std::shared_ptr<const host::Module> module, std::string shown, ProcessSettings settings)
        : module_(std::move(module)), shown_(std::move(shown)), settings_(std::move(settings)) {}

    // `x` through a fresh unit into `y` (the same type, `tailFrames` more
    // frames), as zelk-host process runs a file: the parameters set after
    // create, each automation at its value at time 0, then before each
    // block every automated parameter whose value at the block's start
    // time has changed; `tailFrames` of silence after the input.
    void process(const py::array& x, const py::array& y) const {
        const std::int32_t rate = settings_.rate;
        const std::uint32_t block = settings_.block;
        const std::uint16_t mask = settings_.mask.value_or(0xFFFF);
        const std::size_t tailFrames = settings_.tailFrames;
        const auto& params = settings_.params;
        const auto& automations = settings_.automations;
        const Samples in = samplesOf(x, false);
        const Samples out = samplesOf(y, true);
        const std::size_t frames = in.frames;
        const std::size_t channels = in.channels;
        const std::size_t total = frames + tailFrames;
        checkSameType(in, out, total);
        const GilReleased release(releasesGil(total * channels));

        naming(module_->path().string(), shown_, [&] {
            // The calls zelk-host process makes, with its checks.
            const host::Module& module = *module_;
            auto unit = host::makeUnit(module_, {rate, mask});
            UsageTally tally{};
            host::requireSuccess(module, unit->getMemoryUsed(&tally), "memory-used");
            for (const auto& [index, value] : params) {
                host::requireSuccess(module, unit->setParameter(index, value), "set-parameter");
            }
            std::vector<float> lastSet(automations.size());
            for (std::size_t a = 0; a < automations.size(); ++a) {
                lastSet[a] = automations[a].valueAt(0.0);
                host::requireSuccess(module, unit->setParameter(automations[a].index, lastSet[a]), "set-parameter");
            }
            Transfer transfer(in, out, filteredChannels(channels, mask),
                              std::min<std::size_t>(block, std::max<std::size_t>(total, 1)));

            // Input blocks, then tail blocks, each up to `block` frames: the
            // last input block may be short and the tail starts after it.
            std::size_t start = 0;
            while (start < total) {
                const bool inTail = start >= frames;
                const std::size_t end = inTail ? total : frames;
                const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(block, end - start));
                const double now = static_cast<double>(start) / static_cast<double>(rate);
                // The frame a failure names, in words only when one does.
                const auto requireAt = [&](std::int32_t result, const char* callback) {
                    if (result != kResultOk) {
                        host::requireSuccess(module, result, callback, " at frame " + std::to_string(start));
                    }
                };
                for (std::size_t a = 0; a < automations.size(); ++a) {
                    const float value = automations[a].valueAt(now);
                    if (value != lastSet[a]) {
                        requireAt(unit->setParameter(automations[a].index, value), "set-parameter");
                        lastSet[a] = value;
                    }
                }
                requireAt(unit->read(transfer.input(start, length), transfer.output(start), length,
                                     static_cast<std::int32_t>(channels)),
                          "read");
                transfer.commit(start, length);
                start += length;
            }
            // As the tool reads them for its report before it keeps the output.
            for (std::int32_t i = 0; i < module.descriptor().parameterCount; ++i) {
                host::requireSuccess(module, unit->getParameter(i).result, "get-parameter",
                                     " for parameter " + std::to_string(i));
            }
        });
    }

    // Module.process's direct way, for a plain array of (frames,) or
    // (frames, channels) that cannot be taken for (channels, frames) (its
    // first axis longer than 16 or not shorter than its second), at most
    // 16 channels unless a mask is given, and `out` None or an array
    // directOutput takes: the output, filled as process does. None for
    // anything else, which the Python half prepares (or refuses).
    py::object processArray(const py::object& x, const py::object& out) const {
        const std::optional<py::array> a = plainArray(x);
        const std::size_t tailFrames = settings_.tailFrames;
        if (!a) return py::none();
        std::vector<py::ssize_t> shape{a->shape(0) + static_cast<py::ssize_t>(tailFrames)};
        if (a->ndim() == 2) {
            const py::ssize_t rows = a->shape(0);
            const py::ssize_t columns = a->shape(1);
            const bool looksTransposed = rows > 0 && rows <= static_cast<py::ssize_t>(kModuleChannels) && rows < columns;
            const bool needsMask = columns > static_cast<py::ssize_t>(kModuleChannels) && !settings_.mask;
            if (looksTransposed || needsMask || columns == 0) return py::none();
            shape.push_back(columns);
        }
        std::optional<py::array> y = directOutput(*a, out, shape);
        if (!y) return py::none();
        process(*a, *y);
        return *y;
    }

private:
    std::shared_ptr<const host::Module> module_;
    std::string shown_;
    ProcessSettings settings_;
};

class PyModule {
public:
    // The file at `path`; `shown` names it in messages (the file it is a
    // copy of), or else `path` does.
    PyModule(const std::string& path, const std::string& shown)
        : module_(naming(path, shown, [&] { return host::Module::load(path); })), shown_(shown) {}

    std::string path() const { return module_->path().string(); }
    py::str name() const { return text(host::fieldText(module_->descriptor().name)); }
    std::uint32_t version() const { return module_->descriptor().version; }
    std::int32_t unitSize() const { return module_->descriptor().unitSize; }

    // Rows of (name, minimum, maximum, default, label, description).
    std::vector<py::tuple> parameters() const {
        const DSPDescriptionEx& d = module_->descriptor();
        std::vector<py::tuple> rows;
        for (std::int32_t i = 0; i < d.parameterCount; ++i) {
            const DSPParameterDesc& row = d.parameters[i];
            rows.push_back(py::make_tuple(text(host::fieldText(row.name)), row.minValue, row.maxValue,
                                          row.defaultValue, text(host::fieldText(row.label)),
                                          text(row.description != nullptr ? row.description : "")));
        }
        return rows;
    }

    // Index of the parameter `key` names (an index or a name prefix).
    std::int32_t find(const std::string& key) const {
        try {
            return module_->findParameter(key);
        } catch (const host::HostError& e) {
            throw host::ValueError(e.what());
        }
    }

    // "NAME=VALUE", checked exactly as zelk-host's --param.
    std::pair<std::int32_t, float> assignment(const std::string& assignment) const {
        const host::ParameterValue p = host::parseAssignment(*module_, assignment);
        return {p.index, p.value};
    }

    // "NAME=T:V,T:V,...", checked exactly as zelk-host's --automate.
    host::Automation automation(const std::string& automation) const {
        return host::parseAutomation(*module_, automation);
    }

    // Module.process's settings, for calls through this module.
    std::unique_ptr<PySettings> settings(std::int32_t rate, std::uint32_t block, std::optional<std::uint16_t> mask,
                                         std::size_t tailFrames,
                                         std::vector<std::pair<std::int32_t, float>> params,
                                         std::vector<host::Automation> automations) const {
        return std::make_unique<PySettings>(
            module_, shown_,
            ProcessSettings{rate, block, mask, tailFrames, std::move(params), std::move(automations)});
    }

    std::unique_ptr<PyUnit> unit(std::int32_t rate, std::int32_t channels, std::uint16_t mask) const {
        if (rate <= 0) throw py::value_error("rate " + std::to_string(rate) + " must be positive");
        if (channels < 1) throw py::value_error("a unit needs at least one channel");
        return std::make_unique<PyUnit>(module_, shown_, rate, channels, mask);
    }

    // The measurement of zelk-host response for one setting, read at
    // `frequencies`: (gain dB, phase deg, (dc gain, -3 dB, -6 dB, slope one
    // octave and two octaves above the -3 dB point)), None where the tool
    // prints "-".
    py::tuple response(std::int32_t rate, const std::vector<std::pair<std::int32_t, float>>& params,
                       const py::array_t<double, py::array::c_style | py::array::forcecast>& hz) const {
        std::vector<host::ParameterValue> values;
        for (const auto& [index, value] : params) values.push_back({index, value});
        const auto count = static_cast<std::size_t>(hz.size());
        py::array_t<double> gain(count);
        py::array_t<double> phase(count);
        const double* f = hz.data();
        double* g = gain.mutable_data();
        double* p = phase.mutable_data();
        std::optional<double> dc, minus3, minus6, slope1, slope2;
        {
            GilReleased release;
            const analysis::MeasuredResponse r =
                naming(path(), shown_, [&] { return analysis::measureResponse(module_, rate, values); });
            for (std::size_t i = 0; i < count; ++i) {
                g[i] = r.gainDb(f[i]);
                p[i] = r.phaseDeg(f[i]);
            }
            dc = r.gainDb(0.0);
            minus3 = r.dropFrequency(3.0);
            minus6 = r.dropFrequency(6.0);
            if (minus3) {
                slope1 = r.slopeAt(*minus3 * 2.0);
                slope2 = r.slopeAt(*minus3 * 4.0);
            }
        }
        return py::make_tuple(gain, phase, py::make_tuple(dc, minus3, minus6, slope1, slope2));
    }

private:
    std::shared_ptr<const host::Module> module_;
    std::string shown_;
};


// Module.process and Unit.process on their common calls, as C functions
// the classes show as the methods: no Python-level call, no argument
// handling in Python. With 8 threads each filtering a second of audio at
// a time, what a call does holding the GIL decides how often a thread
// whose block is done finds the GIL taken and sleeps until it is handed
// over, a wake-up that costs far more than the work itself: Module.process's
// Python half, some 0.5 us a call, kept 8 threads at 3 to 4.4 times one
// thread's throughput where the extension's own call reached 5.7 to 6.9
// on the same machine. A call these do not take as it is (an argument
// they do not handle, an array the direct way refuses, settings not yet
// kept) goes on to the Python method, the code as before, with the same
// arguments; anything they take gives the result the Python method would.
namespace fast {

// The names looked for, interned: a call's keyword names are interned
// strings (those of source code are), so each is compared by identity; a
// name that is not interned sends the call to the Python method.
struct Names {
    PyObject* block;
    PyObject* mask;
    PyObject* tail;
    PyObject* out;
    PyObject* channelsFirst;
    PyObject* params;
    PyObject* privateCopy;
    PyObject* settings;
    PyObject* run;
    PyObject* unit;
    PyObject* defaultBlock;  // 1024, as Module.process's default
    PyObject* defaultTail;   // 0.0
};

const Names& names() {
    static const Names n = [] {
        auto intern = [](const char* s) {
            PyObject* o = PyUnicode_InternFromString(s);
            if (o == nullptr) throw py::error_already_set();
            return o;
        };
        Names made{intern("block"),     intern("mask"),    intern("tail"),           intern("out"),
                   intern("channels_first"), intern("params"), intern("private"), intern("_settings"),
                   intern("run"),       intern("_u"),      PyLong_FromLong(1024),    PyFloat_FromDouble(0.0)};
        if (made.defaultBlock == nullptr || made.defaultTail == nullptr) throw py::error_already_set();
        return made;
    }();
    return n;
}

// Exactly int, float or str: the types whose values Module.process keeps
// settings for (bool and the subclasses are checked on every call).
bool plainValue(PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o); }

py::object steal(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Module.process(x, rate, **keywords) when the settings for these
// arguments are kept and x goes the direct way: the output. Nothing
// otherwise. The key is the one the Python method makes:
// (rate, block, mask, type(tail), tail, tuple(named.items()), kinds).
py::object moduleProcess(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Names& n = names();
    if (nargs != 3 || !PyLong_CheckExact(args[2])) return {};
    PyObject* self = args[0];
    PyObject* x = args[1];
    PyObject* block = n.defaultBlock;
    PyObject* mask = Py_None;
    PyObject* tail = n.defaultTail;
    PyObject* out = Py_None;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* values = args + nargs;
    Py_ssize_t namedCount = 0;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        PyObject* value = values[i];
        if (name == n.block) block = value;
        else if (name == n.mask) mask = value;
        else if (name == n.tail) tail = value;
        else if (name == n.out) out = value;
        else if (name == n.channelsFirst || name == n.params) {
            if (value != Py_None) return {};
        } else if (name == n.privateCopy) {
            if (value != Py_False) return {};
        } else if (!PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name) || !plainValue(value)) {
            return {};
        } else {
            ++namedCount;  // x or rate given twice is among these: their key is never kept
        }
    }
    if (!PyLong_CheckExact(block) || (mask != Py_None && !PyLong_CheckExact(mask)) || !plainValue(tail)) return {};

    py::tuple items(namedCount);
    py::tuple kinds(namedCount);
    for (Py_ssize_t i = 0, k = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (name == n.block || name == n.mask || name == n.tail || name == n.out || name == n.channelsFirst ||
            name == n.params || name == n.privateCopy) {
            continue;
        }
        items[k] = py::make_tuple(py::handle(name), py::handle(values[i]));
        kinds[k] = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(values[i])));
        ++k;
    }
    const py::tuple key = py::make_tuple(py::handle(args[2]), py::handle(block), py::handle(mask),
                                         py::handle(reinterpret_cast<PyObject*>(Py_TYPE(tail))),
                                         py::handle(tail), items, kinds);
    const py::object kept = steal(PyObject_GetAttr(self, n.settings));
    if (!PyDict_CheckExact(kept.ptr())) return {};
    PyObject* settings = PyDict_GetItemWithError(kept.ptr(), key.ptr());  // borrowed
    if (settings == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return {};
    }
    const py::object run = steal(PyObject_GetAttr(settings, n.run));
    py::object y = run.cast<const PySettings&>().processArray(py::reinterpret_borrow<py::object>(x),
                                                             py::reinterpret_borrow<py::object>(out));
    if (y.is_none()) return {};
    return y;
}

// Unit.process(block) or Unit.process(block, out=...) when the block goes
// the direct way: the output. Nothing otherwise.
py::object unitProcess(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Names& n = names();
    if (nargs != 2) return {};
    PyObject* out = Py_None;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (name == n.out) out = args[nargs + i];
        else if (name != n.channelsFirst || args[nargs + i] != Py_None) return {};
    }
    const py::object raw = steal(PyObject_GetAttr(args[0], n.unit));
    py::object y = raw.cast<PyUnit&>().processArray(py::reinterpret_borrow<py::object>(args[1]),
                                                    py::reinterpret_borrow<py::object>(out));
    if (y.is_none()) return {};
    return y;
}

using Direct = py::object (*)(PyObject* const*, Py_ssize_t, PyObject*);

// The C function (METH_FASTCALL | METH_KEYWORDS, `method` its self):
// `direct`, else the Python method `method`. A C++ failure becomes the
// Python exception pybind11 would raise for it.
template <Direct direct>
PyObject* fastcall(PyObject* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        py::object y = direct(args, nargs, kwnames);
        if (y) return y.release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (see GilReleased)
    } catch (...) {
        if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators) ||
            py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) {
            return nullptr;
        }
        PyErr_SetString(PyExc_SystemError, "an exception escaped zelk's translation");
        return nullptr;
    }
    return PyObject_Vectorcall(method, args, static_cast<std::size_t>(nargs), kwnames);
}

// A method for a class of the Python half: the C function over `method`
// (a Python function), with its name, text signature and docstring, bound
// to instances as a Python function is.
template <Direct direct>
py::object method(PyMethodDef& def, std::string& doc, const py::object& pythonMethod, const std::string& signature) {
    doc = signature + "\n--\n\n" + py::str(pythonMethod.attr("__doc__")).cast<std::string>();
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<direct>));
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def.ml_doc = doc.c_str();
    const py::object function = steal(PyCFunction_NewEx(&def, pythonMethod.ptr(), nullptr));
    return steal(PyInstanceMethod_New(function.ptr()));
}

}  // namespace fast

}  // namespace
}  // namespace zelk::python

PYBIND11_MODULE(_zelk, m) {
    using namespace zelk::python;
    namespace host = zelk::host;
    namespace analysis = zelk::analysis;
    m.doc() = "The compiled part of zelk: modules and units over the reference host library.";
    pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1); });
    py::module_::import("atexit").attr("register")(py::cpp_function(&holdThreadsAtExit));

    static py::exception<CallError> zelkError(m, "ZelkError", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const host::ValueError& e) {
            PyErr_SetObject(PyExc_ValueError, text(e.what()).ptr());
        } catch (const CallError& e) {
            PyErr_SetObject(zelkError.ptr(), text(e.what()).ptr());
        } catch (const analysis::Error& e) {
            PyErr_SetObject(zelkError.ptr(), text(e.what()).ptr());
        } catch (const zelk::host::HostError& e) {
            PyErr_SetObject(zelkError.ptr(), text(e.what()).ptr());
        } catch (const zelk::audio::RequestError& e) {
            PyErr_SetObject(PyExc_ValueError, text(e.what()).ptr());
        }
    });

    m.def("may_share_memory", &mayShareMemory, py::arg("a"), py::arg("b"),
          "numpy.may_share_memory(a, b) without releasing the GIL.");
    m.attr("RELEASE_SAMPLES") = kReleaseSamples;
    m.def(
        "_set_release_threshold", [](std::size_t samples) { return gReleaseSamples.exchange(samples); },
        py::arg("samples"),
        "Calls on at least `samples` samples release the GIL from now on (RELEASE_SAMPLES unless "
        "set); returns the threshold it replaces. For the benchmark's sweep: zelk never sets it.");
    // The C functions Module.process and Unit.process are, made by the
    // Python half from its methods (see fast::call).
    m.def(
        "_fast_method",
        [](const std::string& which, const py::object& pythonMethod, const std::string& signature) {
            static PyMethodDef moduleDef{"process", nullptr, 0, nullptr};
            static PyMethodDef unitDef{"process", nullptr, 0, nullptr};
            static std::string moduleDoc;
            static std::string unitDoc;
            if (which == "Module.process") {
                return fast::method<fast::moduleProcess>(moduleDef, moduleDoc, pythonMethod, signature);
            }
            if (which == "Unit.process") return fast::method<fast::unitProcess>(unitDef, unitDoc, pythonMethod, signature);
            throw py::value_error("no fast method " + which);
        },
        py::arg("which"), py::arg("method"), py::arg("signature"),
        "The method `which` names as a C function that takes its common calls itself and hands the rest to "
        "`method`.");
    m.attr("HAND_OVER_WAIT_NS") = kHandOverWaitNs;
    m.def(
        "_set_hand_over_wait", [](std::int64_t ns) { return gHandOverWaitNs.exchange(ns); }, py::arg("ns"),
        "A thread taking the GIL back after a long call waits up to `ns` nanoseconds while another is between "
        "two such calls (HAND_OVER_WAIT_NS unless set; 0: never); returns the wait it replaces. For the "
        "benchmark: zelk never sets it.");
    m.def("response_length", &analysis::responseLength, py::arg("rate"),
          "Frames of impulse response a measurement captures at `rate`.");
    m.def(
        "check_format",
        [](const std::string& output, const std::string& type, const std::string& encoding, int bits) {
            // As the tool chooses it for a 16-bit WAV input of one channel
            // at 48 kHz: what no input could change is refused here.
            zelk::audio::chooseOutputFormat(output, {type, encoding, bits}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1,
                                            48000);
        },
        py::arg("output"), py::arg("type"), py::arg("encoding"), py::arg("bits"),
        "Raises ValueError, with the audio library's message, for an output format no input could have.");
    m.def("known_types", &zelk::audio::knownTypes, "The output types by name, as text.");
    m.def("format_float", &host::formatFloat, py::arg("value"),
          "The shortest text that reads back as the same float32, as the tool writes values.");
    m.def("log_frequencies", &analysis::logFrequencies, py::arg("rate"), py::arg("count"),
          "`count` frequencies evenly spaced in log frequency from 10 Hz to just below rate/2.");

    py::class_<host::Automation>(m, "Automation")
        .def_readonly("index", &host::Automation::index)
        .def("value_at", &host::Automation::valueAt, py::arg("seconds"));

    py::class_<PyUnit>(m, "Unit")
        .def_property_readonly("channels", &PyUnit::channels)
        .def_property_readonly("rate", &PyUnit::rate)
        .def_property_readonly("mask", &PyUnit::mask)
        .def("set", &PyUnit::set, py::arg("index"), py::arg("value"))
        .def("get", &PyUnit::get, py::arg("index"))
        .def("reset", &PyUnit::reset)
        .def("process", &PyUnit::process, py::arg("block"), py::arg("out"))
        .def("process_array", &PyUnit::processArray, py::arg("block"), py::arg("out"));

    py::class_<PySettings>(m, "Settings")
        .def("process", &PySettings::process, py::arg("x"), py::arg("out"))
        .def("process_array", &PySettings::processArray, py::arg("x"), py::arg("out"));

    py::class_<PyModule>(m, "Module")
        .def(py::init<const std::string&, const std::string&>(), py::arg("path"), py::arg("shown") = "")
        .def_property_readonly("path", &PyModule::path)
        .def_property_readonly("name", &PyModule::name)
        .def_property_readonly("version", &PyModule::version)
        .def_property_readonly("unit_size", &PyModule::unitSize)
        .def("parameters", &PyModule::parameters)
        .def("find", &PyModule::find, py::arg("key"))
        .def("assignment", &PyModule::assignment, py::arg("text"))
        .def("automation", &PyModule::automation, py::arg("text"))
        .def("settings", &PyModule::settings, py::arg("rate"), py::arg("block"), py::arg("mask"),
             py::arg("tail_frames"), py::arg("params"), py::arg("automations"))
        .def("unit", &PyModule::unit, py::arg("rate"), py::arg("channels"), py::arg("mask"))
        .def("response", &PyModule::response, py::arg("rate"), py::arg("params"),
             py::arg("frequencies"));
}
