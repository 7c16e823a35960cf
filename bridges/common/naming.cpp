#include "bridges/common/naming.h"

#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

namespace zelk::bridge {
namespace {

// Interleaved orders follow WAV files (front left, front right, centre,
// LFE, back left, back right, side left, side right).
constexpr Channel kMono[] = {{"mono", "Mono", "center"}};
constexpr Channel kStereo[] = {{"left", "Left", "left"}, {"right", "Right", "right"}};
constexpr Channel kSurround51[] = {
    {"left", "Left", "left"},           {"right", "Right", "right"},
    {"center", "Center", "center"},     {"lfe", "LFE", "lowFrequencyEffects"},
    {"rear_left", "Rear Left", "rearLeft"}, {"rear_right", "Rear Right", "rearRight"}};
constexpr Channel kSurround71[] = {
    {"left", "Left", "left"},               {"right", "Right", "right"},
    {"center", "Center", "center"},         {"lfe", "LFE", "lowFrequencyEffects"},
    {"rear_left", "Rear Left", "rearLeft"}, {"rear_right", "Rear Right", "rearRight"},
    {"side_left", "Side Left", "sideLeft"}, {"side_right", "Side Right", "sideRight"}};

std::string uniqueSymbol(std::string symbol, std::set<std::string>& taken) {
    if (taken.insert(symbol).second) return symbol;
    for (int n = 2;; ++n) {
        std::string candidate = symbol + "_" + std::to_string(n);
        if (taken.insert(candidate).second) return candidate;
    }
}

}  // namespace

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"mono", "Mono", "MonoGroup", 1, kMono},
        {"stereo", "Stereo", "StereoGroup", 2, kStereo},
        {"5_1", "5.1", "FivePointOneGroup", 6, kSurround51},
        {"7_1", "7.1", "SevenPointOneGroup", 8, kSurround71},
    };
    return all;
}

std::string moduleStemFromBridge(const std::string& bridgePath, std::string_view suffix) {
    const std::size_t slash = bridgePath.find_last_of('/');
    std::string name = slash == std::string::npos ? bridgePath : bridgePath.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(),
                                                     suffix.data(), suffix.size()) != 0) {
        return {};
    }
    name.resize(name.size() - suffix.size());
    return name;
}

std::string symbolFrom(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    }
    if (out.empty()) return "x";
    if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char kept = (u >= 0x20 && u < 0x7F) ? c : (u == '\t' || u == '\n' ? ' ' : '?');
        if (kept == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += kept;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string fieldText(const char* field, std::size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

std::string ladspaLabel(const std::string& moduleStem, const Layout& layout) {
    return symbolFrom(moduleStem) + "_" + layout.key;
}

std::uint32_t ladspaUniqueId(const std::string& label) {
    std::uint32_t hash = 2166136261u;
    for (const char c : label) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return 0x400000u | (hash & 0x3FFFFFu);
}

std::string lv2Uri(const std::string& moduleStem, const Layout& layout) {
    return "urn:zelk:" + symbolFrom(moduleStem) + ":" + layout.key;
}

std::string pluginName(const DSPDescriptionEx& descriptor, const Layout& layout) {
    std::string name = printable(fieldText(descriptor.name, sizeof descriptor.name));
    if (name.empty()) name = "ZELK module";
    return name + " (" + layout.title + ")";
}

Ports derivePorts(const DSPDescriptionEx& descriptor, const Layout& layout) {
    Ports ports;
    ports.channels = layout.channels;
    std::set<std::string> taken;
    for (int c = 0; c < layout.channels; ++c) {
        const Channel& ch = layout.channel[c];
        const bool mono = layout.channels == 1;
        ports.inputSymbols.push_back(uniqueSymbol(mono ? "in" : std::string("in_") + ch.key, taken));
        ports.inputNames.push_back(mono ? "Input" : std::string("Input ") + ch.name);
    }
    for (int c = 0; c < layout.channels; ++c) {
        const Channel& ch = layout.channel[c];
        const bool mono = layout.channels == 1;
        ports.outputSymbols.push_back(uniqueSymbol(mono ? "out" : std::string("out_") + ch.key, taken));
        ports.outputNames.push_back(mono ? "Output" : std::string("Output ") + ch.name);
    }
    taken.insert("latency");
    for (std::int32_t i = 0; i < descriptor.parameterCount; ++i) {
        const DSPParameterDesc& row = descriptor.parameters[i];
        Control control;
        control.index = i;
        const std::string rowName = fieldText(row.name, sizeof row.name);
        control.name = printable(rowName);
        if (control.name.empty()) control.name = "Parameter " + std::to_string(i);
        control.symbol = uniqueSymbol(symbolFrom(control.name), taken);
        control.label = printable(fieldText(row.label, sizeof row.label));
        control.comment = row.description != nullptr ? printable(row.description) : "";
        control.minimum = row.minValue;
        control.maximum = row.maxValue;
        control.defaultValue = row.defaultValue;
        if (!std::isfinite(row.minValue) || !std::isfinite(row.maxValue) ||
            !std::isfinite(row.defaultValue) || !(row.minValue <= row.defaultValue) ||
            !(row.defaultValue <= row.maxValue)) {
            throw std::invalid_argument("parameter " + std::to_string(i) + " ('" + control.name +
                                        "') needs finite bounds with min <= default <= max");
        }
        control.hertz = symbolFrom(control.label) == "hz";
        control.logarithmic = control.hertz && row.minValue > 0.0f;
        ports.controls.push_back(std::move(control));
    }
    ports.latencySymbol = "latency";
    return ports;
}

bool controlValue(const Control& control, float portValue, float& value) {
    if (std::isnan(portValue)) return false;
    value = portValue < control.minimum   ? control.minimum
            : portValue > control.maximum ? control.maximum
                                          : portValue;
    return true;
}

}  // namespace zelk::bridge
