// zelk-host response: the measured gain and phase of a module, for one
// setting or a family of values of one parameter, as a summary, a CSV
// table, JSON and pictures.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/plot.h"
#include "analysis/response.h"
#include "audio/output_target.h"
#include "audio/pending_files.h"
#include "audio/signals.h"
#include "hostlib/parameters.h"
#include "hostlib/values.h"
#include "text/printable.h"
#include "commands.h"
#include "options.h"
#include "report_output.h"
#include "usage.h"

namespace zelk::tool {
namespace {

constexpr std::uint64_t kMinRate = 1000;
constexpr std::uint64_t kMaxRate = 384000;
constexpr std::size_t kCsvPoints = 256;

struct ResponseOptions {
    std::string module;
    std::string rate = "48000";
    std::vector<std::string> params;
    std::string csv;
    std::string png;
    std::string svg;
    bool json = false;
};

struct Curve {
    std::string label;  // the family parameter's value, as written in column names
    std::vector<host::ParameterValue> params;
    std::optional<analysis::MeasuredResponse> response;
};

struct Summary {
    double dcGainDb;
    std::optional<double> minus3;
    std::optional<double> minus6;
    std::optional<double> slope1;  // dB per octave, one octave above the -3 dB point
    std::optional<double> slope2;  // and two octaves above
};

Summary summarize(const analysis::MeasuredResponse& r) {
    Summary s{r.gainDb(0.0), r.dropFrequency(3.0), r.dropFrequency(6.0), {}, {}};
    if (s.minus3) {
        s.slope1 = r.slopeAt(*s.minus3 * 2.0);
        s.slope2 = r.slopeAt(*s.minus3 * 4.0);
    }
    return s;
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// The curves the options ask for: every --param fixed, except at most one
// with several values, which gives one curve per value.
std::vector<Curve> planCurves(const host::Module& module, const std::vector<std::string>& texts) {
    std::vector<host::ParameterValue> fixed;
    std::vector<host::ParameterValue> family;
    std::set<std::int32_t> seen;
    for (const std::string& text : texts) {
        const auto eq = text.find('=');
        if (eq == std::string::npos) throw UsageError("parameter '" + text + "' is not NAME=VALUE");
        const std::string name = text.substr(0, eq);
        std::vector<host::ParameterValue> values;
        for (const std::string& value : splitCommas(text.substr(eq + 1))) {
            values.push_back(host::parseAssignment(module, name + "=" + value));
        }
        const std::int32_t index = values.front().index;
        const std::string rowName = host::displayName(module, index);
        if (!seen.insert(index).second) {
            throw UsageError("parameter '" + rowName + "' is given more than once");
        }
        if (values.size() == 1) {
            fixed.push_back(values.front());
            continue;
        }
        if (!family.empty()) throw UsageError("only one parameter may take several values");
        std::set<float> distinct;
        for (const host::ParameterValue& v : values) {
            if (!distinct.insert(v.value).second) {
                throw UsageError("value " + host::formatFloat(v.value) + " for '" + rowName +
                                 "' is given more than once");
            }
        }
        family = values;
    }

    std::vector<Curve> curves;
    if (!family.empty()) {
        for (const host::ParameterValue& v : family) {
            Curve curve{host::formatFloat(v.value), fixed, std::nullopt};
            curve.params.push_back(v);
            curves.push_back(std::move(curve));
        }
        return curves;
    }
    std::string label = "response";
    if (!fixed.empty()) {
        label = host::formatFloat(fixed.back().value);
    } else if (module.descriptor().parameterCount > 0) {
        label = host::formatFloat(module.descriptor().parameters[0].defaultValue);
    }
    curves.push_back({label, fixed, std::nullopt});
    return curves;
}

// The parameter whose values name the curves, or -1 when there is none.
std::int32_t labelParameter(const host::Module& module, const std::vector<Curve>& curves) {
    if (!curves.front().params.empty()) return curves.front().params.back().index;
    return module.descriptor().parameterCount > 0 ? 0 : -1;
}

// The shortest text that reads back as the same double, so that the table
// holds the measured values to the last bit (as the JSON does).
std::string exact(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

std::string csvTable(const std::vector<Curve>& curves, const std::vector<double>& frequencies) {
    std::string s = "frequency_hz";
    for (const Curve& c : curves) s += "," + c.label + "_gain_db," + c.label + "_phase_deg";
    s += "\n";
    for (const double hz : frequencies) {
        s += exact(hz);
        for (const Curve& c : curves) {
            s += "," + exact(c.response->gainDb(hz)) + "," + exact(c.response->phaseDeg(hz));
        }
        s += "\n";
    }
    return s;
}

// A value for the table, "-" when there is none; a value that rounds to
// zero is shown without a minus sign.
std::string fixed(const std::optional<double>& value, const char* format) {
    if (!value) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, *value);
    std::string result = text;
    const std::string number = result.substr(0, result.find(' '));
    if (number.starts_with("-") && number.find_first_not_of("-0.") == std::string::npos) {
        result.erase(0, 1);
    }
    return result;
}

nlohmann::json orNull(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Everything the user asked for, checked: the module, the rate, the curves
// and the output files, each target checked and opened before the work.
struct ResponsePlan {
    std::shared_ptr<host::Module> module;
    std::int32_t rate = 0;
    std::vector<Curve> curves;
    FILE* text = nullptr;  // the summary: stderr when a file goes to stdout
    std::unique_ptr<audio::PendingFiles> files;
    std::string moduleName;
    std::int32_t labelIndex = -1;  // the parameter naming the curves
    std::string paramName = "curve";
    std::string unitLabel;
};

ResponsePlan makePlan(const ResponseOptions& options, const host::ModuleStdoutAside& aside) {
    ResponsePlan plan;
    plan.module = loadModule(options.module);
    plan.rate = static_cast<std::int32_t>(parseCount(options.rate, "--rate", kMinRate, kMaxRate));
    plan.curves = planCurves(*plan.module, options.params);
    std::set<std::string> outputs;
    for (const std::string* path : {&options.csv, &options.png, &options.svg}) {
        if (!path->empty() && !outputs.insert(*path).second) {
            throw UsageError("output " + audio::OutputTarget::shownName(*path) + " is named more than once");
        }
    }
    // With a file on standard output ("-"), the summary goes to stderr.
    const bool toStdout = std::any_of(outputs.begin(), outputs.end(), audio::OutputTarget::namesStandardOutput);
    if (toStdout && options.json) throw UsageError("--json and an output to standard output (-) collide");
    plan.text = toStdout ? stderr : aside.data();
    if (!toStdout) {
        for (const std::string& path : outputs) refuseReportIntoOutput(path, "send the summary elsewhere", aside.fd());
    }
    // Every target is checked, and its file opened, before the work.
    audio::installSignalHandlers();
    plan.files = std::make_unique<audio::PendingFiles>(
        std::vector<std::string>{options.csv, options.png, options.svg}, aside.fd());

    const DSPDescriptionEx& d = plan.module->descriptor();
    plan.moduleName = host::fieldText(d.name);
    plan.labelIndex = labelParameter(*plan.module, plan.curves);
    if (plan.labelIndex >= 0) {
        const DSPParameterDesc& row = d.parameters[plan.labelIndex];
        plan.paramName = host::parameterName(row);
        plan.unitLabel = host::fieldText(row.label);
    }
    return plan;
}

// The gain curves as a picture.
analysis::GainPlot gainPlot(const ResponsePlan& plan, const std::vector<double>& frequencies) {
    analysis::GainPlot plot;
    plot.title = plan.moduleName + ": gain at " + std::to_string(plan.rate) + " Hz";
    plot.frequencies = frequencies;
    for (const Curve& c : plan.curves) {
        analysis::PlotCurve pc;
        pc.title = plan.labelIndex >= 0 ? plan.paramName + " " + c.label + " " + plan.unitLabel : c.label;
        for (const double hz : frequencies) pc.gainDb.push_back(c.response->gainDb(hz));
        plot.curves.push_back(std::move(pc));
    }
    return plot;
}

// Every file's contents made and flushed, none yet in place.
void writeFiles(ResponsePlan& plan, const ResponseOptions& options) {
    const std::vector<double> frequencies = analysis::logFrequencies(plan.rate, kCsvPoints);
    if (!options.csv.empty()) plan.files->write(options.csv, csvTable(plan.curves, frequencies));
    if (!options.png.empty() || !options.svg.empty()) {
        const analysis::GainPlot plot = gainPlot(plan, frequencies);
        if (!options.png.empty()) {
            plan.files->write(options.png, analysis::drawPlot(plot, analysis::PictureFormat::Png));
        }
        if (!options.svg.empty()) {
            plan.files->write(options.svg, analysis::drawPlot(plot, analysis::PictureFormat::Svg));
        }
    }
    plan.files->finish();
}

void printJson(const ResponsePlan& plan, const ResponseOptions& options) {
    const DSPDescriptionEx& d = plan.module->descriptor();
    nlohmann::ordered_json out;
    out["module"] = plan.module->path().string();
    out["name"] = plan.moduleName;
    out["rate"] = plan.rate;
    out["impulse_frames"] = analysis::responseLength(plan.rate);
    out["parameter"] = plan.labelIndex >= 0 ? nlohmann::ordered_json(plan.paramName) : nullptr;
    out["curves"] = nlohmann::ordered_json::array();
    for (const Curve& c : plan.curves) {
        const Summary s = summarize(*c.response);
        nlohmann::ordered_json params = nlohmann::ordered_json::object();
        for (const host::ParameterValue& p : c.params) {
            params[host::parameterName(d.parameters[p.index])] = p.value;
        }
        out["curves"].push_back({{"label", c.label},
                                 {"parameters", params},
                                 {"dc_gain_db", s.dcGainDb},
                                 {"minus_3db_hz", orNull(s.minus3)},
                                 {"minus_6db_hz", orNull(s.minus6)},
                                 {"slope_1_octave_db_per_octave", orNull(s.slope1)},
                                 {"slope_2_octaves_db_per_octave", orNull(s.slope2)}});
    }
    nlohmann::ordered_json written = nlohmann::ordered_json::object();
    for (const auto& [key, name] : {std::pair{"csv", &options.csv}, std::pair{"png", &options.png},
                                    std::pair{"svg", &options.svg}}) {
        if (name->empty()) continue;
        written[key] = *name;
        // A name that is not UTF-8 also as its bytes, as process gives it.
        if (!text::isUtf8(*name)) {
            written[std::string(key) + "_bytes"] = std::vector<unsigned char>(name->begin(), name->end());
        }
    }
    out["files"] = written;
    std::fprintf(plan.text, "%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void printText(const ResponsePlan& plan) {
    FILE* const text = plan.text;
    std::fprintf(text, "Response of %s at %d Hz (impulse of %zu frames into a reset unit)\n",
                 text::printable(plan.moduleName).c_str(), plan.rate, analysis::responseLength(plan.rate));
    const std::string heading =
        text::printable(plan.paramName + (plan.unitLabel.empty() ? "" : " (" + plan.unitLabel + ")"));
    std::fprintf(text, "  %-16s %10s %12s %12s %16s %16s\n", heading.c_str(), "DC gain", "-3 dB at",
                 "-6 dB at", "slope 1 oct up", "slope 2 oct up");
    for (const Curve& c : plan.curves) {
        const Summary s = summarize(*c.response);
        std::fprintf(text, "  %-16s %10s %12s %12s %16s %16s\n", c.label.c_str(),
                     fixed(s.dcGainDb, "%.2f dB").c_str(), fixed(s.minus3, "%.1f Hz").c_str(),
                     fixed(s.minus6, "%.1f Hz").c_str(), fixed(s.slope1, "%.2f dB/oct").c_str(),
                     fixed(s.slope2, "%.2f dB/oct").c_str());
    }
}

// A line for each output, once every one is in place and complete.
void printWritten(const ResponsePlan& plan, const ResponseOptions& options) {
    for (const std::string* path : {&options.csv, &options.png, &options.svg}) {
        if (!path->empty()) std::fprintf(plan.text, "Wrote %s\n", audio::OutputTarget::shownName(*path).c_str());
    }
}

// The command: plan, measure, write the files all or none, report.
int runResponse(const ResponseOptions& options) {
    // What the module prints goes to stderr, never into a file on stdout.
    host::ModuleStdoutAside aside;
    // 1. Plan: the module, the rate, the curves, every output checked.
    ResponsePlan plan = makePlan(options, aside);
    // 2. Run: each curve measured from the module's own output.
    for (Curve& curve : plan.curves) {
        curve.response = analysis::measureResponse(plan.module, plan.rate, curve.params);
    }
    // 3. Finish: everything computed, every file complete, none in place.
    writeFiles(plan, options);
    // 4. Report, written out before the files are put in place, so that a
    //    report that is lost leaves the old files as they were. JSON that
    //    names a stream (a device, a FIFO) comes once the stream is written.
    const bool jsonLast = options.json && plan.files->hasStreams();
    if (options.json && !jsonLast) printJson(plan, options);
    if (!options.json) printText(plan);
    const bool files = !options.csv.empty() || !options.png.empty() || !options.svg.empty();
    requireReportWritten(plan.text, files ? "no output file was written or changed" : "");
    // 5. Commit: the files appear together or not at all; only then does
    //    the report say they were written.
    plan.files->commit();
    for (const std::string& warning : plan.files->notDurable()) {
        std::fprintf(stderr, "zelk-host: warning: %s\n", warning.c_str());
    }
    if (jsonLast) printJson(plan, options);
    if (!options.json) printWritten(plan, options);
    requireReportWritten(plan.text, files ? "the output files are written" : "");
    finishStandardOutput(aside);
    return 0;
}

}  // namespace

Command registerResponse(CLI::App& app) {
    auto options = std::make_shared<ResponseOptions>();
    CLI::App* cmd = app.add_subcommand("response", "Measure and plot a module's frequency response");
    addModuleOption(cmd, options->module);
    cmd->add_option("--rate", options->rate, "Output rate in Hz (default 48000)")->type_name("HZ");
    cmd->add_option("--param", options->params,
                    "Parameter NAME=VALUE[,VALUE...]; several values give a family of curves; repeat for each")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE,...");
    cmd->add_option("--csv", options->csv, "Write gain and phase per frequency to a CSV file")->type_name("FILE");
    cmd->add_option("--png", options->png, "Draw the gain curves into a PNG picture")->type_name("FILE");
    cmd->add_option("--svg", options->svg, "Draw the gain curves into an SVG picture")->type_name("FILE");
    cmd->add_flag("--json", options->json, "Print the summary as JSON");
    return {cmd, [options, cmd] {
                for (const auto& [flag, path] : {std::pair{"--csv", &options->csv},
                                                 std::pair{"--png", &options->png},
                                                 std::pair{"--svg", &options->svg}}) {
                    if (cmd->count(flag) > 0 && path->empty()) {
                        throw UsageError(std::string(flag) + " needs a file name, not an empty one");
                    }
                }
                return runResponse(*options);
            }};
}

}  // namespace zelk::tool
