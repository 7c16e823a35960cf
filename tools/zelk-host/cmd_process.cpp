// zelk-host process: an audio file through one unit, block by block, with
// parameters automated between blocks and an optional tail of silence.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_file.h"
#include "audio_format.h"
#include "automation.h"
#include "commands.h"
#include "options.h"
#include "progress.h"
#include "signals.h"

namespace zelk::tool {
namespace {

constexpr int kModuleChannels = 16;
constexpr std::uint64_t kMaxBlock = 1u << 20;
constexpr double kMaxTailSeconds = 3600.0;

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
    FormatRequest format;
    bool zeroNonfinite = false;
    bool json = false;
};

// Peak and sum of squares of one channel's samples.
struct Level {
    float peak = 0.0f;
    double sumSquares = 0.0;

    void add(float x) {
        peak = std::max(peak, std::fabs(x));
        sumSquares += static_cast<double>(x) * static_cast<double>(x);
    }
    double rms(std::int64_t frames) const {
        return frames > 0 ? std::sqrt(sumSquares / static_cast<double>(frames)) : 0.0;
    }
};

struct ChannelReport {
    Level in;
    Level out;
    std::int64_t clipped = 0;       // output samples beyond full scale
    std::int64_t nonfiniteIn = 0;   // NaN and infinite samples read
    std::int64_t nonfiniteOut = 0;  // and written
};

// Where the first sample that is not a number was seen.
struct Position {
    std::int64_t frame = -1;
    std::size_t channel = 0;
    bool found() const { return frame >= 0; }
    void note(std::int64_t f, std::size_t ch) {
        if (!found()) {
            frame = f;
            channel = ch;
        }
    }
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
    const int bits = encodingBits(format);
    if (bits == 0 && encodingName(format) == typeName(format)) return "lossy";
    return (bits > 0 ? std::to_string(bits) + "-bit " : std::string()) + encodingName(format);
}

int runProcess(const ProcessOptions& options) {
    const auto module = loadModule(options.module);
    std::vector<ParameterValue> params;
    for (const std::string& text : options.params) {
        params.push_back(parseAssignment(*module, text));
        for (std::size_t i = 0; i + 1 < params.size(); ++i) {
            if (params[i].index == params.back().index) {
                throw UsageError("parameter '" + displayName(*module, params[i].index) +
                                 "' is given more than once");
            }
        }
    }
    std::vector<Automation> automations;
    std::set<std::int32_t> automated;
    for (const std::string& text : options.automate) {
        automations.push_back(parseAutomation(*module, text));
        const std::int32_t index = automations.back().index;
        const std::string name = displayName(*module, index);
        if (!automated.insert(index).second) {
            throw UsageError("parameter '" + name + "' is automated more than once");
        }
        for (const ParameterValue& p : params) {
            if (p.index == index) {
                throw UsageError("parameter '" + name + "' is both set with --param and automated");
            }
        }
    }
    const auto mask = static_cast<std::uint16_t>(parseUnsigned(options.mask, "--mask", 0xFFFF));
    const auto block = static_cast<std::uint32_t>(parseUnsigned(options.block, "--block", kMaxBlock));
    if (block == 0) throw UsageError("--block must be at least 1 frame");
    const double tailSeconds = parseDuration(options.tail, "--tail", {true, kMaxTailSeconds});

    if (options.input.empty()) throw UsageError("the input file name is empty");
    if (options.output.empty()) throw UsageError("the output file name is empty");
    // Every check on the output comes before the input is read.
    installSignalHandlers();
    const OutputTarget target = OutputTarget::resolve(options.output);
    FILE* const text = target.kind() == OutputTarget::Kind::Stdout ? stderr : stdout;
    InputFile input(options.input);
    refuseSameFile(options.input, target);
    const SF_INFO& info = input.info();
    const double rate = static_cast<double>(info.samplerate);
    const auto tailFrames = static_cast<std::int64_t>(std::llround(tailSeconds * rate));
    const bool lengthKnown = info.frames >= 0 && info.frames < SF_COUNT_MAX;
    const int format = largeWavAsRf64(
        chooseOutputFormat(options.output, options.format, info.format, info.channels, info.samplerate),
        lengthKnown ? info.frames + tailFrames : 0, info.channels);
    if (info.channels > kModuleChannels) {
        const std::string beyond =
            info.channels == kModuleChannels + 1
                ? "channel " + std::to_string(info.channels) + " passes"
                : "channels " + std::to_string(kModuleChannels + 1) + " to " +
                      std::to_string(info.channels) + " pass";
        std::fprintf(stderr,
                     "zelk-host: warning: %s through unchanged (the module filters at most %d)\n",
                     beyond.c_str(), kModuleChannels);
    }
    const int keptBits = precisionBits(format);
    const int inputBits = precisionBits(info.format);
    if (keptBits > 0 && inputBits > keptBits) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s keeps %s samples, fewer bits than the input's %s\n",
                     options.output.c_str(), describeEncoding(format).c_str(),
                     describeEncoding(info.format).c_str());
    }
    auto unit = host::makeUnit(module, {info.samplerate, mask});
    UsageTally tally{};
    host::requireSuccess(*module, unit->getMemoryUsed(&tally), "memory-used");
    for (const ParameterValue& p : params) {
        host::requireSuccess(*module, unit->setParameter(p.index, p.value), "set-parameter");
    }
    std::vector<float> lastSet(automations.size());
    for (std::size_t a = 0; a < automations.size(); ++a) {
        lastSet[a] = automations[a].valueAt(0.0);
        host::requireSuccess(*module, unit->setParameter(automations[a].index, lastSet[a]),
                             "set-parameter");
    }

    OutputFile output(target, format, lengthKnown, info.channels, info.samplerate, input.tags());
    const std::size_t channels = static_cast<std::size_t>(info.channels);
    std::vector<float> in(block * channels);
    std::vector<float> out(block * channels);
    std::vector<ChannelReport> report(channels);
    Position firstIn;
    Position firstOut;
    const bool countClips = isIntegerFormat(format);
    std::int64_t inputFrames = 0;
    std::int64_t tailDone = 0;
    bool inputDone = false;
    const std::int64_t expected = lengthKnown ? info.frames + tailFrames : 0;
    Progress progress(!options.quiet && Progress::stderrIsTerminal(), expected);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::int64_t got = 0;
        if (!inputDone) {
            got = input.read(in.data(), block);
            if (got <= 0) {
                inputDone = true;
                std::fill(in.begin(), in.end(), 0.0f);
            }
        }
        if (inputDone) {
            got = std::min<std::int64_t>(block, tailFrames - tailDone);
            if (got <= 0) break;
            tailDone += got;
        } else {
            inputFrames += got;
        }
        const std::int64_t blockStart = inputFrames + tailDone - got;

        // Automation moves between blocks, as a host applies it.
        const double now = static_cast<double>(blockStart) / rate;
        for (std::size_t a = 0; a < automations.size(); ++a) {
            const float value = automations[a].valueAt(now);
            if (value != lastSet[a]) {
                host::requireSuccess(*module, unit->setParameter(automations[a].index, value),
                                     "set-parameter", " at frame " + std::to_string(blockStart));
                lastSet[a] = value;
            }
        }

        const std::size_t count = static_cast<std::size_t>(got) * channels;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isfinite(in[i])) continue;
            ChannelReport& r = report[i % channels];
            ++r.nonfiniteIn;
            firstIn.note(blockStart + static_cast<std::int64_t>(i / channels), i % channels);
            if (options.zeroNonfinite) in[i] = 0.0f;
        }
        host::requireSuccess(
            *module, unit->read(in.data(), out.data(), static_cast<std::uint32_t>(got), info.channels),
            "read", " at frame " + std::to_string(blockStart));
        // Levels are of the samples that are numbers; the others are counted.
        for (std::size_t i = 0; i < count; ++i) {
            ChannelReport& r = report[i % channels];
            if (std::isfinite(in[i])) r.in.add(in[i]);
            if (std::isfinite(out[i])) {
                r.out.add(out[i]);
                if (countClips && std::fabs(out[i]) > 1.0f) ++r.clipped;
            } else {
                ++r.nonfiniteOut;
                firstOut.note(blockStart + static_cast<std::int64_t>(i / channels), i % channels);
            }
        }
        output.write(out.data(), got);
        progress.update(inputFrames + tailDone);
    }
    // The parameters at the end, for the report, read before the output is
    // kept so that a failing get-parameter leaves nothing behind.
    std::vector<host::ParameterReading> finalValues;
    for (std::int32_t i = 0; i < module->descriptor().parameterCount; ++i) {
        finalValues.push_back(unit->getParameter(i));
        host::requireSuccess(*module, finalValues.back().result, "get-parameter",
                             " for parameter " + std::to_string(i));
    }
    output.commit();
    progress.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::int64_t clipped = 0;
    std::int64_t nonfiniteIn = 0;
    std::int64_t nonfiniteOut = 0;
    for (const ChannelReport& r : report) {
        clipped += r.clipped;
        nonfiniteIn += r.nonfiniteIn;
        nonfiniteOut += r.nonfiniteOut;
    }
    const std::optional<std::int64_t> declared =
        input.declaredFrames() ? input.declaredFrames()
                               : (info.frames > inputFrames ? std::optional<std::int64_t>(info.frames)
                                                            : std::nullopt);
    if ((declared && *declared > inputFrames) || !input.damage().empty()) {
        const std::string why = input.damage().empty() ? "" : " (" + input.damage() + ")";
        if (declared) {
            std::fprintf(stderr,
                         "zelk-host: warning: %s is truncated or damaged: its header declares %lld "
                         "frames, %lld could be read%s; processed those\n",
                         options.input.c_str(), static_cast<long long>(*declared),
                         static_cast<long long>(inputFrames), why.c_str());
        } else {
            std::fprintf(stderr,
                         "zelk-host: warning: %s is damaged: reading stopped after %lld frames%s; "
                         "processed those\n",
                         options.input.c_str(), static_cast<long long>(inputFrames), why.c_str());
        }
    }
    if (nonfiniteIn > 0) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s holds %lld samples that are not numbers (NaN or "
                     "infinite), the first at frame %lld channel %zu; %s\n",
                     options.input.c_str(), static_cast<long long>(nonfiniteIn),
                     static_cast<long long>(firstIn.frame), firstIn.channel,
                     options.zeroNonfinite
                         ? "they were replaced by 0 before the module (--zero-nonfinite)"
                         : "the filter carries them on (--zero-nonfinite replaces them by 0)");
    }
    if (nonfiniteOut > 0) {
        std::fprintf(stderr,
                     "zelk-host: warning: %s got %lld samples that are not numbers, the first at "
                     "frame %lld channel %zu\n",
                     options.output.c_str(), static_cast<long long>(nonfiniteOut),
                     static_cast<long long>(firstOut.frame), firstOut.channel);
    }
    if (clipped > 0) {
        std::fprintf(stderr,
                     "zelk-host: warning: %lld output samples were beyond full scale and were "
                     "clipped in %s\n",
                     static_cast<long long>(clipped), options.output.c_str());
    }
    const std::int64_t frames = inputFrames + tailDone;
    if (options.json) {
        nlohmann::ordered_json doc;
        doc["input"] = options.input;
        doc["output"] = options.output;
        doc["type"] = typeName(format);
        doc["encoding"] = encodingName(format);
        doc["bits"] = encodingBits(format) > 0 ? nlohmann::ordered_json(encodingBits(format)) : nullptr;
        doc["frames"] = frames;
        doc["tail_frames"] = tailDone;
        doc["declared_frames"] = declared ? nlohmann::ordered_json(*declared) : nullptr;
        doc["channels"] = info.channels;
        doc["mask"] = mask;
        doc["rate"] = info.samplerate;
        doc["block"] = block;
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < finalValues.size(); ++i) {
            values[parameterName(module->descriptor().parameters[i])] = finalValues[i].value;
        }
        doc["parameters"] = values;
        doc["zero_nonfinite"] = options.zeroNonfinite;
        doc["clipped"] = countClips ? nlohmann::ordered_json(clipped) : nullptr;
        doc["nonfinite_in"] = nonfiniteIn;
        doc["nonfinite_out"] = nonfiniteOut;
        doc["levels"] = nlohmann::ordered_json::array();
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const ChannelReport& r = report[ch];
            doc["levels"].push_back(
                {{"channel", ch},
                 {"peak_in_dbfs", decibelsJson(r.in.peak)},
                 {"rms_in_dbfs", decibelsJson(r.in.rms(frames))},
                 {"peak_out_dbfs", decibelsJson(r.out.peak)},
                 {"rms_out_dbfs", decibelsJson(r.out.rms(frames))},
                 {"clipped", countClips ? nlohmann::ordered_json(r.clipped) : nullptr},
                 {"nonfinite_in", r.nonfiniteIn},
                 {"nonfinite_out", r.nonfiniteOut}});
        }
        doc["seconds"] = seconds;
        std::fprintf(text, "%s\n",
                     doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    if (options.quiet) return 0;

    std::fprintf(text, "Processed %s -> %s\n", options.input.c_str(), options.output.c_str());
    std::fprintf(text, "  frames:    %lld (%.3f s)", static_cast<long long>(frames),
                static_cast<double>(frames) / rate);
    if (tailDone > 0) {
        std::fprintf(text, ", of which tail %lld (%.3f s)", static_cast<long long>(tailDone),
                    static_cast<double>(tailDone) / rate);
    }
    std::fprintf(text, "\n  channels:  %d (mask 0x%04x)\n", info.channels, mask);
    std::fprintf(text, "  format:    %s, %s\n", typeName(format).c_str(), describeEncoding(format).c_str());
    std::fprintf(text, "  rate:      %d Hz\n", info.samplerate);
    std::fprintf(text, "  block:     %u frames\n", block);
    std::fprintf(text, "  memory:    %u bytes of units, as the module counts them\n",
                 tally.counters[CategoryEffectUnits]);
    std::fprintf(text, "  parameters:%s\n", finalValues.empty() ? " none" : "");
    for (std::size_t i = 0; i < finalValues.size(); ++i) {
        const DSPParameterDesc& row = module->descriptor().parameters[i];
        const std::string label = printable(std::string(row.label, strnlen(row.label, sizeof row.label)));
        std::fprintf(text, "    %s: %s%s%s%s\n", printable(parameterName(row)).c_str(),
                     printable(finalValues[i].text).c_str(), label.empty() ? "" : " ", label.c_str(),
                     automated.contains(static_cast<std::int32_t>(i)) ? " (automated; value at the end)"
                                                                      : "");
    }
    std::fprintf(text, "  levels:    %-8s %-16s %-16s %-16s %-16s%s\n", "channel", "peak in", "rms in",
                "peak out", "rms out", countClips ? "  clipped" : "");
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const ChannelReport& r = report[ch];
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
    std::fprintf(text, "  time:      %.3f s (%.0fx real time)\n", seconds,
                seconds > 0 ? static_cast<double>(frames) / rate / seconds : 0.0);
    return 0;
}

}  // namespace

Command registerProcess(CLI::App& app) {
    auto options = std::make_shared<ProcessOptions>();
    CLI::App* cmd = app.add_subcommand("process", "Filter an audio file through a module");
    addModuleOption(cmd, options->module);
    cmd->add_option("input", options->input, "Input audio file (- for standard input)")->required();
    cmd->add_option("output", options->output, "Output audio file (- for standard output)")->required();
    cmd->add_option("--param", options->params, "Parameter NAME=VALUE (name prefix or index)");
    cmd->add_option("--automate", options->automate,
                    "Parameter over time NAME=T:V,T:V,... (seconds; linear, applied between blocks)");
    cmd->add_option("--mask", options->mask, "Channel mask of filtered channels (default 0xffff)");
    cmd->add_option("--block", options->block,
                    "Block size in frames (default 1024); also the automation's resolution");
    cmd->add_option("--tail", options->tail, "Seconds of silence fed after the input (default 0)");
    cmd->add_flag("--quiet", options->quiet, "No progress line and no report; warnings only");
    cmd->add_option("--type", options->format.type,
                    "Output type, in place of the extension's (" + knownTypes() + ")");
    cmd->add_option("--encoding", options->format.encoding,
                    "Output encoding: signed-integer, unsigned-integer, floating-point, u-law, a-law, ...");
    cmd->add_option("--bits", options->format.bits, "Output bits per sample (8, 16, 24, 32, 64)");
    cmd->add_flag("--zero-nonfinite", options->zeroNonfinite,
                  "Replace NaN and infinite input samples by 0 before the module");
    cmd->add_flag("--json", options->json, "Print the report as JSON");
    return {cmd, [options] { return runProcess(*options); }};
}

}  // namespace zelk::tool
