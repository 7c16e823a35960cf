// zelk-host process: an audio file through one unit, block by block, with
// parameters automated between blocks and an optional tail of silence.
//
// The command reads as its steps: a plan (every option checked, the module
// loaded, the output target resolved, the input opened, the format
// chosen), a start (the unit created and set, the output opened), the run
// (blocks through the unit), the finish (the output complete but not yet
// in place), the report and the commit (the output put in place). Files, formats and statistics are the audio library's; the
// module, its parameters and automation the host library's.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "audio/audio_format.h"
#include "audio/output_target.h"
#include "audio/raw_format.h"
#include "audio/signals.h"
#include "audio/statistics.h"
#include "hostlib/automation.h"
#include "hostlib/module_stdout.h"
#include "hostlib/parameters.h"
#include "hostlib/values.h"
#include "text/counts.h"
#include "text/printable.h"
#include "commands.h"
#include "options.h"
#include "progress.h"
#include "report_output.h"
#include "usage.h"

namespace zelk::tool {
namespace {

constexpr int kModuleChannels = 16;
constexpr std::uint64_t kMaxBlock = 1u << 20;
constexpr double kMaxTailSeconds = 3600.0;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

struct ProcessOptions {
    std::string module;
    std::string input;
    std::string output;
    std::vector<std::string> params;
    std::vector<std::string> automate;
    std::string mask = "0xffff";
    std::string block = "1024";
    std::string tail = "0";
    bool quiet = false;
    std::string type;
    std::string encoding;
    std::string bits;
    bool zeroNonfinite = false;
    bool json = false;
    // A headerless input's layout, as sox's -t raw -r -c -e -b say it.
    std::string inputType;
    std::string inputRate;
    std::string inputChannels;
    std::string inputEncoding;
    std::string inputBits;
    std::string inputEndian;
};

// Everything the user asked for, checked and resolved: the module loaded,
// the values parsed, the output target resolved, the input open and the
// output's format chosen. Nothing has been processed or written yet.
struct ProcessPlan {
    std::shared_ptr<host::Module> module;
    std::vector<host::ParameterValue> params;
    std::vector<host::Automation> automations;
    std::set<std::int32_t> automated;  // the rows the automations move
    std::uint16_t mask = 0;
    std::uint32_t block = 0;
    std::size_t chunkFrames = 0;  // frames read and written at a time: whole blocks
    double tailSeconds = 0.0;
    std::optional<audio::OutputTarget> target;
    FILE* text = nullptr;  // where the report goes: stderr when the audio is on stdout
    std::unique_ptr<audio::InputFile> input;
    SF_INFO info{};
    std::int64_t tailFrames = 0;
    bool lengthKnown = false;
    int format = 0;  // the output's libsndfile format
};

// A unit ready to run and the output it writes.
struct Session {
    std::unique_ptr<host::Unit> unit;
    UsageTally tally{};
    std::vector<float> lastSet;  // each automation's value as last set
    std::unique_ptr<audio::OutputFile> output;
    std::unique_ptr<Progress> progress;
    std::chrono::steady_clock::time_point start;
};

// What went through the unit.
struct Streamed {
    audio::ChannelStatistics statistics;
    std::int64_t inputFrames = 0;
    std::int64_t tailFrames = 0;
    std::int64_t nonfiniteZeroed = 0;  // output samples written as 0: the encoding cannot hold them
    std::int64_t frames() const { return inputFrames + tailFrames; }
};

// What the committed run ends with.
struct Outcome {
    std::vector<host::ParameterReading> finalValues;
    double seconds = 0.0;
};

std::string decibels(double level) {
    if (level <= 0.0) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", 20.0 * std::log10(level));
    return text;
}

nlohmann::ordered_json decibelsJson(double level) {
    return level > 0.0 ? nlohmann::ordered_json(20.0 * std::log10(level)) : nlohmann::ordered_json(nullptr);
}

// "16-bit signed-integer", or "vorbis" for a lossy encoding.
std::string describeEncoding(int format) {
    const int bits = audio::encodingBits(format);
    if (bits == 0 && audio::encodingName(format) == audio::typeName(format)) return "lossy";
    return (bits > 0 ? std::to_string(bits) + "-bit " : std::string()) + audio::encodingName(format);
}

// The input and the output as warnings and the report name them for
// people: "standard input" and "standard output" for "-" (and their
// names under /dev).
std::string inputShown(const ProcessOptions& options) { return audio::inputShownName(options.input); }

std::string outputShown(const ProcessOptions& options) { return audio::OutputTarget::shownName(options.output); }

// ---- 1. Plan: every option checked before any file is touched ----------

// --param NAME=VALUE, each row at most once.
std::vector<host::ParameterValue> parseParameters(const host::Module& module,
                                                  const std::vector<std::string>& texts) {
    std::vector<host::ParameterValue> params;
    for (const std::string& text : texts) {
        params.push_back(host::parseAssignment(module, text));
        for (std::size_t i = 0; i + 1 < params.size(); ++i) {
            if (params[i].index == params.back().index) {
                throw UsageError("parameter '" + host::displayName(module, params[i].index) +
                                 "' is given more than once");
            }
        }
    }
    return params;
}

// --automate NAME=T:V,..., each row at most once and never also a --param.
void parseAutomations(ProcessPlan& plan, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        plan.automations.push_back(host::parseAutomation(*plan.module, text));
        const std::int32_t index = plan.automations.back().index;
        const std::string name = host::displayName(*plan.module, index);
        if (!plan.automated.insert(index).second) {
            throw UsageError("parameter '" + name + "' is automated more than once");
        }
        for (const host::ParameterValue& p : plan.params) {
            if (p.index == index) {
                throw UsageError("parameter '" + name + "' is both set with --param and automated");
            }
        }
    }
}

// --type, --encoding and --bits as the audio library takes them.
audio::FormatRequest formatRequest(const ProcessOptions& options) {
    audio::FormatRequest request{options.type, options.encoding, 0};
    if (!options.bits.empty()) {
        request.bits = static_cast<int>(parseCount(options.bits, "--bits", 1, 64));
    }
    return request;
}

// The output's format, from the options, its name and the input.
void chooseFormat(ProcessPlan& plan, const ProcessOptions& options) {
    const SF_INFO& info = plan.info;
    plan.tailFrames = static_cast<std::int64_t>(std::llround(plan.tailSeconds * info.samplerate));
    plan.lengthKnown = info.frames >= 0 && info.frames < SF_COUNT_MAX;
    // The output's type is checked before --bits is read.
    audio::checkOutputType(options.output, options.type);
    plan.format = audio::largeWavAsRf64(
        audio::chooseOutputFormat(options.output, formatRequest(options), info.format, info.channels,
                                  info.samplerate),
        plan.lengthKnown ? info.frames + plan.tailFrames : 0, info.channels);
}

// Between files, whole blocks of about kChunkBytes at a time, so that a
// long file costs a few large reads and writes rather than one per block.
// Streams (standard input and output, pipes, devices) go a block at a time,
// so that output follows input closely.
std::size_t chunkFrames(const ProcessPlan& plan, const ProcessOptions& options) {
    std::error_code ec;
    const bool files = !audio::InputFile::namesStandardInput(options.input) &&
                       std::filesystem::is_regular_file(options.input, ec) &&
                       plan.target->kind() == audio::OutputTarget::Kind::File;
    const std::size_t blockBytes = std::size_t{plan.block} * static_cast<std::size_t>(plan.info.channels) * sizeof(float);
    const std::size_t blocks = files ? std::max<std::size_t>(1, kChunkBytes / blockBytes) : 1;
    return blocks * plan.block;
}

// The layout of a raw input (--input-type raw or a .raw name), or nothing
// for a file whose header says it; the --input- options are for raw input
// only.
std::optional<SF_INFO> rawInput(const ProcessOptions& options) {
    const bool raw = options.inputType == "raw" || (options.inputType.empty() && audio::hasRawExtension(options.input));
    if (!options.inputType.empty() && options.inputType != "raw") {
        throw UsageError("--input-type takes only raw (headerless samples); other inputs are known by their header");
    }
    if (!raw) {
        for (const auto& [value, name] : {std::pair{&options.inputRate, "--input-rate"},
                                          std::pair{&options.inputChannels, "--input-channels"},
                                          std::pair{&options.inputEncoding, "--input-encoding"},
                                          std::pair{&options.inputBits, "--input-bits"},
                                          std::pair{&options.inputEndian, "--input-endian"}}) {
            if (!value->empty()) {
                throw UsageError(std::string(name) + " is for a raw input (--input-type raw); " + inputShown(options) +
                                 " says its own in its header");
            }
        }
        return std::nullopt;
    }
    audio::RawLayout layout;
    if (!options.inputRate.empty()) layout.rate = static_cast<int>(parseCount(options.inputRate, "--input-rate", 1, 1u << 24));
    if (!options.inputChannels.empty()) {
        layout.channels = static_cast<int>(parseCount(options.inputChannels, "--input-channels", 1, 1024));
    }
    if (!options.inputBits.empty()) layout.bits = static_cast<int>(parseCount(options.inputBits, "--input-bits", 1, 64));
    layout.encoding = options.inputEncoding;
    layout.endian = options.inputEndian;
    return audio::rawInfo(layout, "--input-");
}

ProcessPlan makePlan(const ProcessOptions& options, const host::ModuleStdoutAside& aside) {
    ProcessPlan plan;
    plan.module = loadModule(options.module);
    plan.params = parseParameters(*plan.module, options.params);
    parseAutomations(plan, options.automate);
    plan.mask = static_cast<std::uint16_t>(host::parseUnsigned(options.mask, "--mask", 0xFFFF));
    plan.block = static_cast<std::uint32_t>(parseCount(options.block, "--block", 1, kMaxBlock));
    plan.tailSeconds = host::parseDuration(options.tail, "--tail", {true, kMaxTailSeconds});
    if (options.input.empty()) throw UsageError("the input file name is empty");
    if (options.output.empty()) throw UsageError("the output file name is empty");
    const std::optional<SF_INFO> raw = rawInput(options);

    // Every check on the output comes before the input is read.
    audio::installSignalHandlers();
    plan.target = audio::OutputTarget::resolve(options.output, aside.fd());
    plan.text = plan.target->kind() == audio::OutputTarget::Kind::Stdout ? stderr : aside.data();
    if (plan.text != stderr && (options.json || !options.quiet)) {
        refuseReportIntoOutput(options.output, "send the report elsewhere, or give --quiet", aside.fd());
    }
    audio::refuseSameFile(options.input, *plan.target);
    plan.input = std::make_unique<audio::InputFile>(options.input, raw ? &*raw : nullptr);
    plan.info = plan.input->info();
    chooseFormat(plan, options);
    plan.chunkFrames = chunkFrames(plan, options);
    return plan;
}

// What the plan will do that the user may not expect: channels the module
// cannot filter, an output that keeps fewer bits than the input.
void warnAboutPlan(const ProcessPlan& plan, const ProcessOptions& options) {
    const SF_INFO& info = plan.info;
    // Channels are counted from 0 here as in the report, the JSON and the
    // mask's bits.
    if (info.channels > kModuleChannels) {
        const std::string beyond =
            info.channels == kModuleChannels + 1
                ? "channel " + std::to_string(kModuleChannels) + " passes"
                : "channels " + std::to_string(kModuleChannels) + " to " +
                      std::to_string(info.channels - 1) + " pass";
        std::fprintf(stderr,
                     "zelk-host: warning: %s through unchanged (the module filters channels 0 to %d)\n",
                     beyond.c_str(), kModuleChannels - 1);
    }
    const int keptBits = audio::precisionBits(plan.format);
    const int inputBits = audio::precisionBits(info.format);
    if (keptBits > 0 && inputBits > keptBits) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s keeps %s samples, fewer bits than the input's %s\n",
                     outputShown(options).c_str(),
                     describeEncoding(plan.format).c_str(),
                     describeEncoding(info.format).c_str());
    }
}

// ---- 2. Start: a unit with its parameters set, the output opened -------

Session start(const ProcessPlan& plan, const ProcessOptions& options) {
    const host::Module& module = *plan.module;
    Session session;
    session.unit = host::makeUnit(plan.module, {plan.info.samplerate, plan.mask});
    host::requireSuccess(module, session.unit->getMemoryUsed(&session.tally), "memory-used");
    for (const host::ParameterValue& p : plan.params) {
        host::requireSuccess(module, session.unit->setParameter(p.index, p.value), "set-parameter");
    }
    for (const host::Automation& automation : plan.automations) {
        session.lastSet.push_back(automation.valueAt(0.0));
        host::requireSuccess(module, session.unit->setParameter(automation.index, session.lastSet.back()),
                             "set-parameter");
    }
    // Nothing appears at a file target until the commit.
    session.output = std::make_unique<audio::OutputFile>(*plan.target, plan.format, plan.lengthKnown,
                                                         plan.info.channels, plan.info.samplerate,
                                                         plan.input->tags());
    const std::int64_t expected = plan.lengthKnown ? plan.info.frames + plan.tailFrames : 0;
    session.output->expectFrames(expected);
    session.progress = std::make_unique<Progress>(!options.quiet && Progress::stderrIsTerminal(), expected);
    session.start = std::chrono::steady_clock::now();
    return session;
}

// ---- 3. Run: the input, then the tail, through the unit ----------------

// Automation moves between blocks, as a host applies it: every automated
// parameter whose value at the block's start has changed is set again.
void automate(const ProcessPlan& plan, Session& session, std::int64_t blockStart) {
    const double now = static_cast<double>(blockStart) / static_cast<double>(plan.info.samplerate);
    for (std::size_t a = 0; a < plan.automations.size(); ++a) {
        const float value = plan.automations[a].valueAt(now);
        if (value != session.lastSet[a]) {
            host::requireSuccess(*plan.module, session.unit->setParameter(plan.automations[a].index, value),
                                 "set-parameter", " at frame " + std::to_string(blockStart));
            session.lastSet[a] = value;
        }
    }
}

// One block through the unit: automation first, then the input's
// non-numbers zeroed if asked, the module, the levels and the non-numbers
// counted.
void processBlock(const ProcessPlan& plan, Session& session, Streamed& streamed, float* in, float* out,
                  std::size_t frames, std::int64_t blockStart, bool zeroNonfinite) {
    automate(plan, session, blockStart);
    if (zeroNonfinite) streamed.statistics.zeroNonfinite(in, frames, blockStart);
    host::requireSuccess(*plan.module,
                         session.unit->read(in, out, static_cast<std::uint32_t>(frames), plan.info.channels),
                         "read", " at frame " + std::to_string(blockStart));
    streamed.statistics.addBlock(in, out, frames, blockStart);
}

Streamed stream(ProcessPlan& plan, Session& session, const ProcessOptions& options) {
    const auto channels = static_cast<std::size_t>(plan.info.channels);
    Streamed streamed{audio::ChannelStatistics(channels, audio::isIntegerFormat(plan.format))};
    // Files are read and written a chunk of whole blocks at a time; the
    // module still sees the blocks asked for, in the same order.
    const std::size_t chunk = plan.chunkFrames;
    std::vector<float> in(chunk * channels);
    std::vector<float> out(chunk * channels);
    // An Ogg stream's pages fall where its writes end, so it is written a
    // block at a time whatever the chunk: the same bytes to a file as to a
    // stream.
    const bool blockWrites = (plan.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    bool inputDone = false;
    for (;;) {
        // A chunk of the input, or of silence once it has ended.
        std::int64_t got = 0;
        if (!inputDone) {
            got = plan.input->read(in.data(), static_cast<std::int64_t>(chunk));
            if (got <= 0) {
                inputDone = true;
                std::fill(in.begin(), in.end(), 0.0f);
            }
        }
        if (inputDone) {
            got = std::min<std::int64_t>(static_cast<std::int64_t>(chunk), plan.tailFrames - streamed.tailFrames);
            if (got <= 0) break;
        }
        for (std::int64_t done = 0; done < got; done += plan.block) {
            const std::int64_t frames = std::min<std::int64_t>(plan.block, got - done);
            (inputDone ? streamed.tailFrames : streamed.inputFrames) += frames;
            const std::size_t offset = static_cast<std::size_t>(done) * channels;
            processBlock(plan, session, streamed, in.data() + offset, out.data() + offset,
                         static_cast<std::size_t>(frames), streamed.frames() - frames, options.zeroNonfinite);
            if (blockWrites) session.output->write(out.data() + offset, frames);
            session.progress->update(streamed.frames());
        }
        if (!blockWrites) session.output->write(out.data(), got);
    }
    streamed.nonfiniteZeroed = session.output->nonfiniteZeroed();
    return streamed;
}

// ---- 4. Finish: the output complete, not yet in place -----------------

Outcome finish(const ProcessPlan& plan, Session& session) {
    // The parameters at the end, for the report, read before the output is
    // kept so that a failing get-parameter leaves nothing behind.
    Outcome outcome;
    for (std::int32_t i = 0; i < plan.module->descriptor().parameterCount; ++i) {
        outcome.finalValues.push_back(session.unit->getParameter(i));
        host::requireSuccess(*plan.module, outcome.finalValues.back().result, "get-parameter",
                             " for parameter " + std::to_string(i));
    }
    session.output->finish();
    session.progress->finish();
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - session.start).count();
    return outcome;
}

// ---- 5. Report: warnings, then the report as text or JSON --------------

// The frames the input's header declares, when more than could be read.
std::optional<std::int64_t> declaredFrames(const ProcessPlan& plan, const Streamed& streamed) {
    if (plan.input->declaredFrames()) return plan.input->declaredFrames();
    // Streams of unknown length (Ogg, a pipe) declare nothing: libsndfile's
    // count of an Ogg file is what its last page says, not a header's.
    if ((plan.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) return std::nullopt;
    return plan.lengthKnown && plan.info.frames > streamed.inputFrames ? std::optional<std::int64_t>(plan.info.frames)
                                                                       : std::nullopt;
}

// What the input's header and the samples read say of each other: a file
// cut short or damaged, or a header that declared fewer frames than came.
void warnAboutInputLength(const ProcessPlan& plan, const Streamed& streamed, const ProcessOptions& options) {
    const std::optional<std::int64_t> declared = declaredFrames(plan, streamed);
    const std::string& damage = plan.input->damage();
    const auto inputFrames = static_cast<long long>(streamed.inputFrames);
    if ((declared && *declared > streamed.inputFrames) || plan.input->damaged()) {
        const std::string why = damage.empty() ? "" : " (" + damage + ")";
        if (declared) {
            std::fprintf(stderr,
                         "zelk-host: warning: %s is truncated or damaged: its header declares %s, %lld could be "
                         "read%s; processed those\n",
                         inputShown(options).c_str(), text::counted(*declared, "frame").c_str(), inputFrames,
                         why.c_str());
        } else {
            std::fprintf(stderr,
                         "zelk-host: warning: %s is damaged: reading stopped after %s%s; processed those\n",
                         inputShown(options).c_str(), text::counted(inputFrames, "frame").c_str(), why.c_str());
        }
    }
    if (plan.input->oggDamaged() && !plan.input->damaged()) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s is damaged: its Ogg stream has a page missing or corrupt%s, %lld frames "
                     "could be read; processed those\n",
                     inputShown(options).c_str(), plan.input->endsEarly() ? " and ends early" : "", inputFrames);
    } else if (plan.input->endsEarly() && !declared && !plan.input->damaged()) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s is truncated: its Ogg stream ends early, %s could be read; "
                     "processed those\n",
                     inputShown(options).c_str(), text::counted(inputFrames, "frame").c_str());
    }
    if (plan.input->leftoverBytes() > 0) {
        const auto leftover = static_cast<std::int64_t>(plan.input->leftoverBytes());
        std::fprintf(stderr,
                     "zelk-host: warning: %s ends in a partial frame: %s could be read, %s %s left over; "
                     "processed those\n",
                     inputShown(options).c_str(), text::counted(inputFrames, "frame").c_str(),
                     text::counted(leftover, "byte").c_str(), text::isOrAre(leftover));
    }
    if (const auto header = plan.input->shortHeader()) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s's header declares %s, but its samples went on to %lld; "
                     "processed them all\n",
                     inputShown(options).c_str(), text::counted(*header, "frame").c_str(), inputFrames);
    }
}

// "that is not a number" for one sample, else "that are not numbers".
std::string notNumbers(std::int64_t count) {
    return count == 1 ? "that is not a number" : "that are not numbers";
}

void warnAboutRun(const ProcessPlan& plan, const Streamed& streamed, const ProcessOptions& options) {
    const audio::ChannelStatistics& statistics = streamed.statistics;
    warnAboutInputLength(plan, streamed, options);
    if (statistics.nonfiniteIn() > 0) {
        // Doubles too large for a float are numbers, read as infinite.
        const auto beyond = static_cast<long long>(plan.input->beyondFloat());
        const auto all = static_cast<long long>(statistics.nonfiniteIn());
        const std::string what =
            beyond == 0 ? notNumbers(all) + " (NaN or infinite)"
            : beyond == all
                ? "beyond the range of a 32-bit float (read as infinite)"
                : notNumbers(all) + " (NaN or infinite) or beyond the range of a 32-bit float (" +
                      std::to_string(beyond) + " of them, read as infinite)";
        std::fprintf(stderr,
                     "zelk-host: warning: %s holds %s %s, the first at frame %lld channel %zu; %s\n",
                     inputShown(options).c_str(), text::counted(all, "sample").c_str(), what.c_str(),
                     static_cast<long long>(statistics.firstNonfiniteIn().frame),
                     statistics.firstNonfiniteIn().channel,
                     options.zeroNonfinite
                         ? (all == 1 ? "it was replaced by 0 before the module (--zero-nonfinite)"
                                     : "they were replaced by 0 before the module (--zero-nonfinite)")
                         : (all == 1 ? "the filter carries it on (--zero-nonfinite replaces it by 0)"
                                     : "the filter carries them on (--zero-nonfinite replaces them by 0)"));
    }
    if (statistics.nonfiniteOut() > 0) {
        const auto nonfinite = static_cast<std::int64_t>(statistics.nonfiniteOut());
        std::fprintf(stderr,
                     "zelk-host: warning: %s got %s %s, the first at frame %lld channel %zu%s\n",
                     outputShown(options).c_str(), text::counted(nonfinite, "sample").c_str(),
                     notNumbers(nonfinite).c_str(),
                     static_cast<long long>(statistics.firstNonfiniteOut().frame),
                     statistics.firstNonfiniteOut().channel,
                     streamed.nonfiniteZeroed > 0
                         ? ("; the " + audio::typeName(plan.format) + " output cannot hold " +
                            (streamed.nonfiniteZeroed == 1 ? "it, so it was" : "them, so they were") + " written as 0")
                               .c_str()
                         : "");
    }
    const struct stat& replaced = plan.target->status();
    if (plan.target->kind() == audio::OutputTarget::Kind::File && plan.target->exists() && replaced.st_nlink > 1) {
        std::fprintf(stderr,
                     "zelk-host: note: %s had %llu names (hard links); it was replaced under this one, the "
                     "others keep the old contents\n",
                     outputShown(options).c_str(), static_cast<unsigned long long>(replaced.st_nlink));
    }
    if (statistics.clipped() > 0) {
        const auto clipped = static_cast<std::int64_t>(statistics.clipped());
        std::fprintf(stderr, "zelk-host: warning: %s %s beyond full scale and %s clipped in %s\n",
                     text::counted(clipped, "output sample").c_str(), text::wasOrWere(clipped),
                     text::wasOrWere(clipped), outputShown(options).c_str());
    }
}

void printJson(const ProcessPlan& plan, const Streamed& streamed, const Outcome& outcome,
               const ProcessOptions& options) {
    const audio::ChannelStatistics& statistics = streamed.statistics;
    const bool countClips = statistics.countsClips();
    const std::int64_t frames = streamed.frames();
    const std::optional<std::int64_t> declared = declaredFrames(plan, streamed);
    nlohmann::ordered_json doc;
    doc["input"] = options.input;
    doc["output"] = options.output;
    // Names that are not UTF-8 come out of JSON with U+FFFD in place of the
    // bytes it cannot carry: their exact bytes are given beside them.
    for (const auto& [key, name] : {std::pair{"input_bytes", &options.input}, std::pair{"output_bytes", &options.output}}) {
        if (!text::isUtf8(*name)) doc[key] = std::vector<unsigned char>(name->begin(), name->end());
    }
    doc["type"] = audio::typeName(plan.format);
    doc["encoding"] = audio::encodingName(plan.format);
    const int bits = audio::encodingBits(plan.format);
    doc["bits"] = bits > 0 ? nlohmann::ordered_json(bits) : nullptr;
    doc["frames"] = frames;
    doc["tail_frames"] = streamed.tailFrames;
    doc["declared_frames"] = declared ? nlohmann::ordered_json(*declared) : nullptr;
    doc["channels"] = plan.info.channels;
    doc["mask"] = plan.mask;
    doc["rate"] = plan.info.samplerate;
    doc["block"] = plan.block;
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < outcome.finalValues.size(); ++i) {
        values[host::parameterName(plan.module->descriptor().parameters[i])] = outcome.finalValues[i].value;
    }
    doc["parameters"] = values;
    doc["zero_nonfinite"] = options.zeroNonfinite;
    doc["clipped"] = countClips ? nlohmann::ordered_json(statistics.clipped()) : nullptr;
    doc["nonfinite_in"] = statistics.nonfiniteIn();
    doc["nonfinite_out"] = statistics.nonfiniteOut();
    doc["levels"] = nlohmann::ordered_json::array();
    for (std::size_t ch = 0; ch < statistics.channels().size(); ++ch) {
        const audio::ChannelReport& r = statistics.channels()[ch];
        doc["levels"].push_back({{"channel", ch},
                                 {"peak_in_dbfs", decibelsJson(r.in.peak)},
                                 {"rms_in_dbfs", decibelsJson(r.in.rms(frames))},
                                 {"peak_out_dbfs", decibelsJson(r.out.peak)},
                                 {"rms_out_dbfs", decibelsJson(r.out.rms(frames))},
                                 {"clipped", countClips ? nlohmann::ordered_json(r.clipped) : nullptr},
                                 {"nonfinite_in", r.nonfiniteIn},
                                 {"nonfinite_out", r.nonfiniteOut}});
    }
    doc["seconds"] = outcome.seconds;
    std::fprintf(plan.text, "%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// The final value of each parameter, as the module words it.
void printParameters(const ProcessPlan& plan, const Outcome& outcome) {
    FILE* const text = plan.text;
    std::fprintf(text, "  parameters:%s\n", outcome.finalValues.empty() ? " none" : "");
    for (std::size_t i = 0; i < outcome.finalValues.size(); ++i) {
        const DSPParameterDesc& row = plan.module->descriptor().parameters[i];
        const std::string label = text::printable(host::fieldText(row.label));
        std::fprintf(text, "    %s: %s%s%s%s\n", text::printable(host::parameterName(row)).c_str(),
                     text::printable(outcome.finalValues[i].text).c_str(), label.empty() ? "" : " ",
                     label.c_str(),
                     plan.automated.contains(static_cast<std::int32_t>(i)) ? " (automated; value at the end)"
                                                                           : "");
    }
}

// Peak and RMS in and out of each channel, with clips and non-numbers.
void printLevels(const ProcessPlan& plan, const Streamed& streamed, const ProcessOptions& options) {
    FILE* const text = plan.text;
    const audio::ChannelStatistics& statistics = streamed.statistics;
    const bool countClips = statistics.countsClips();
    const std::int64_t frames = streamed.frames();
    std::fprintf(text, "  levels:    %-8s %-16s %-16s %-16s %-16s%s\n", "channel", "peak in", "rms in",
                 "peak out", "rms out", countClips ? "  clipped" : "");
    for (std::size_t ch = 0; ch < statistics.channels().size(); ++ch) {
        const audio::ChannelReport& r = statistics.channels()[ch];
        std::fprintf(text, "             %-8zu %-16s %-16s %-16s %-16s", ch, decibels(r.in.peak).c_str(),
                     decibels(r.in.rms(frames)).c_str(), decibels(r.out.peak).c_str(),
                     decibels(r.out.rms(frames)).c_str());
        if (countClips) std::fprintf(text, "  %lld", static_cast<long long>(r.clipped));
        if (r.nonfiniteIn > 0 || r.nonfiniteOut > 0) {
            std::fprintf(text, "  not numbers: %lld in%s, %lld out", static_cast<long long>(r.nonfiniteIn),
                         options.zeroNonfinite ? " (zeroed)" : "", static_cast<long long>(r.nonfiniteOut));
        }
        std::fprintf(text, "\n");
    }
    if (!countClips) std::fprintf(text, "  clipping:  none possible (floating-point output)\n");
}

void printText(const ProcessPlan& plan, const Session& session, const Streamed& streamed,
               const Outcome& outcome, const ProcessOptions& options) {
    FILE* const text = plan.text;
    const double rate = static_cast<double>(plan.info.samplerate);
    const std::int64_t frames = streamed.frames();
    std::fprintf(text, "Processed %s -> %s\n", inputShown(options).c_str(), outputShown(options).c_str());
    std::fprintf(text, "  frames:    %lld (%.3f s)", static_cast<long long>(frames),
                 static_cast<double>(frames) / rate);
    if (streamed.tailFrames > 0) {
        std::fprintf(text, ", of which tail %lld (%.3f s)", static_cast<long long>(streamed.tailFrames),
                     static_cast<double>(streamed.tailFrames) / rate);
    }
    std::fprintf(text, "\n  channels:  %d (mask 0x%04x)\n", plan.info.channels, plan.mask);
    std::fprintf(text, "  format:    %s, %s\n", audio::typeName(plan.format).c_str(),
                 describeEncoding(plan.format).c_str());
    std::fprintf(text, "  rate:      %d Hz\n", plan.info.samplerate);
    std::fprintf(text, "  block:     %s\n", text::counted(plan.block, "frame").c_str());
    std::fprintf(text, "  memory:    %s of units, as the module counts them\n",
                 text::counted(session.tally.counters[CategoryEffectUnits], "byte").c_str());
    printParameters(plan, outcome);
    printLevels(plan, streamed, options);
    std::fprintf(text, "  time:      %.3f s (%.0fx real time)\n", outcome.seconds,
                 outcome.seconds > 0 ? static_cast<double>(frames) / rate / outcome.seconds : 0.0);
}

// The command: resolve everything into a plan, run it, commit, report.
int process(const ProcessOptions& options) {
    // What the module prints goes to stderr, never into the audio or the report.
    host::ModuleStdoutAside aside;
    // 1. Plan: the module, every value, the output target, the input and
    //    the output's format, all checked before any work.
    ProcessPlan plan = makePlan(options, aside);
    warnAboutPlan(plan, options);
    // 2. Start: a unit with its parameters set, the output being built.
    Session session = start(plan, options);
    // 3. Run: the input and any tail through the unit, block by block.
    const Streamed streamed = stream(plan, session, options);
    // 4. Finish: the final parameter values read, the output complete.
    const Outcome outcome = finish(plan, session);
    // 5. Report: what the run met, then what it did, written out before
    //    the output is put in place, so that a report that is lost leaves
    //    any old file as it was.
    warnAboutRun(plan, streamed, options);
    if (options.json) {
        printJson(plan, streamed, outcome, options);
    } else if (!options.quiet) {
        printText(plan, session, streamed, outcome, options);
    }
    const bool file = plan.target->kind() == audio::OutputTarget::Kind::File;
    requireReportWritten(plan.text, !file                   ? ""
                                    : plan.target->exists() ? outputShown(options) + " is left as it was"
                                                            : outputShown(options) + " was not made");
    // 6. Commit: the output put in place.
    session.output->commit();
    if (!session.output->notDurable().empty()) {
        std::fprintf(stderr, "zelk-host: warning: %s\n", session.output->notDurable().c_str());
    }
    finishStandardOutput(aside);
    return 0;
}

}  // namespace

Command registerProcess(CLI::App& app) {
    auto options = std::make_shared<ProcessOptions>();
    CLI::App* cmd = app.add_subcommand("process", "Filter an audio file through a module");
    addModuleOption(cmd, options->module);
    cmd->add_option("input", options->input, "Input audio file (- for standard input)")->required()->type_name("FILE");
    cmd->add_option("output", options->output, "Output audio file (- for standard output)")->required()->type_name("FILE");
    cmd->add_option("--param", options->params, "Parameter NAME=VALUE (name prefix or index); repeat for each")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    cmd->add_option("--automate", options->automate,
                    "Parameter over time NAME=T:V,T:V,... (seconds; linear, applied between blocks); repeat for each")
        ->allow_extra_args(false)
        ->type_name("NAME=T:V,...");
    cmd->add_option("--mask", options->mask, "Channel mask of filtered channels (default 0xffff)")->type_name("MASK");
    cmd->add_option("--block", options->block,
                    "Block size in frames (default 1024); also the automation's resolution")
        ->type_name("FRAMES");
    cmd->add_option("--tail", options->tail, "Seconds of silence fed after the input (default 0)")->type_name("SECONDS");
    cmd->add_flag("--quiet", options->quiet, "No progress line and no report; warnings only");
    cmd->add_option("--type", options->type,
                    "Output type, in place of the extension's (" + audio::knownTypes() + ")")
        ->type_name("TYPE");
    cmd->add_option("--encoding", options->encoding,
                    "Output encoding: signed-integer, unsigned-integer, floating-point, u-law, a-law, ...")
        ->type_name("ENCODING");
    cmd->add_option("--bits", options->bits, "Output bits per sample (8, 16, 24, 32, 64)")->type_name("BITS");
    cmd->add_flag("--zero-nonfinite", options->zeroNonfinite,
                  "Replace NaN and infinite input samples by 0 before the module");
    cmd->add_flag("--json", options->json, "Print the report as JSON");
    // sox's -t raw, -r, -c, -e, -b and --endian, for the input.
    cmd->add_option("--input-type", options->inputType,
                    "raw: the input is headerless samples (as is a .raw input), laid out as the --input- options say")
        ->type_name("raw");
    cmd->add_option("--input-rate", options->inputRate, "A raw input's sample rate in Hz")->type_name("HZ");
    cmd->add_option("--input-channels", options->inputChannels, "A raw input's channel count")->type_name("N");
    cmd->add_option("--input-encoding", options->inputEncoding,
                    "A raw input's encoding: signed-integer, unsigned-integer, floating-point, u-law, a-law, ...")
        ->type_name("ENCODING");
    cmd->add_option("--input-bits", options->inputBits,
                    "A raw input's bits per sample (default 16 for signed-integer, 32 for floating-point)")
        ->type_name("BITS");
    cmd->add_option("--input-endian", options->inputEndian, "A raw input's byte order (default: this machine's)")
        ->type_name("little|big");
    return {cmd, [options] { return process(*options); }};
}

}  // namespace zelk::tool
