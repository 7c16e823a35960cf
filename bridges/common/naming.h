// What the LV2 and LADSPA bridges derive from a module and its descriptor:
// the channel layouts offered, port order, symbols, names, LADSPA labels
// and unique IDs, LV2 URIs and the parameters' hints. `zelk-host bundle`
// and both bridges use this one code, so what a bundle's files say always
// matches what its binary does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/contract.h"

namespace zelk::bridge {

// One channel of a layout: a symbol part, a name part and the LV2 port
// group designation (a local name in the port-groups vocabulary).
struct Channel {
    const char* key;
    const char* name;
    const char* designation;
};

// One plugin per layout; every channel is filtered.
struct Layout {
    const char* key;       // symbol part: "mono", "stereo", "5_1", "7_1"
    const char* title;     // "Mono", "Stereo", "5.1", "7.1"
    const char* lv2Group;  // the port-groups class: "MonoGroup", ...
    int channels;
    const Channel* channel;  // `channels` entries, in interleaved order
};

// The four layouts, in the order of the plugin indices.
const std::vector<Layout>& layouts();

// The layout whose key is `key`, or null.
const Layout* layoutByKey(std::string_view key);

// File names, all built from the module file's stem M (dsp_lowpass_simple64):
// in an LV2 bundle M.lv2/ the bridge M_lv2.so lies beside the module copy
// M.so; a LADSPA library M_ladspa.so keeps its module copy M.zelk in the
// folder M_ladspa/ beside it. LADSPA scanners load every .so file under a
// LADSPA folder, subfolders too (Audacity does), and a module is no plugin.
inline constexpr std::string_view kLv2Suffix = "_lv2";
inline constexpr std::string_view kLadspaSuffix = "_ladspa";
inline constexpr std::string_view kLadspaModuleExtension = ".zelk";

// The stem of a module file name: the name without a final ".so" in any
// case ("X.SO" gives "X"); any other name is its own stem ("x.so.1",
// "noext"). The bundle's copy of the module is always stem + ".so".
std::string moduleStem(std::string_view fileName);

// The identity of a stem in URIs, LADSPA labels and IDs: the stem itself
// when it is already a symbol (symbolFrom(stem) == stem) that does not end
// in "_" and eight hex digits, else its symbol, "_" and the 32-bit FNV-1a
// hash of the stem's bytes in eight hex digits ("a-b" gives "a_b_2a89df63",
// "a_b_2a89df63" itself "a_b_2a89df63_<its hash>"): a kept stem never looks
// like a hashed one, so distinct stems give distinct identities (but for
// a 32-bit hash collision, which the bundle's records catch), and the
// lowpass module keeps its plain one.
std::string identityFrom(std::string_view stem);

// The module's stem from a bridge file's own path: the file name without
// its extension and without `suffix`. Empty when the name does not end so.
std::string moduleStemFromBridge(const std::string& bridgePath, std::string_view suffix);

// A valid, stable identifier made of [a-z0-9_], not starting with a digit:
// lower case, every run of other characters one '_', none at either end;
// "_" prefixed before a leading digit, "x" when nothing is left.
std::string symbolFrom(std::string_view text);

// Text from a module or a file name made safe for plugin names and
// descriptions in any host: valid UTF-8 is kept as it is, every control
// character (C0, DEL, C1) becomes a space, every byte that is not part of
// valid UTF-8 becomes U+FFFD; runs of spaces are folded and ends trimmed.
std::string displayText(std::string_view text);

// Text of a fixed-size, possibly unterminated char array.
std::string fieldText(const char* field, std::size_t capacity);

// The LADSPA label of a layout's plugin: identityFrom(M) + "_" + layout key.
std::string ladspaLabel(const std::string& stem, const Layout& layout);

// The LADSPA unique ID of a label: 64-bit FNV-1a of the label, mixed so
// that every bit counts (the finaliser of MurmurHash3), its low 22 bits
// above a fixed top bit: 0x400000-0x7FFFFF, the same on every build and
// machine, and each layout's ID independent of the others'.
std::uint32_t ladspaUniqueId(const std::string& label);

// The LV2 plugin URI: "urn:zelk:" + identityFrom(M) + ":" + layout key.
std::string lv2Uri(const std::string& stem, const Layout& layout);

// The plugin's display name: "<descriptor name> (<layout title>)".
std::string pluginName(const DSPDescriptionEx& descriptor, const Layout& layout);

// One module parameter as a control input port.
struct Control {
    std::int32_t index;  // the module's parameter index
    std::string symbol;  // unique among the plugin's port symbols
    std::string name;
    std::string label;   // the module's unit label, as display text
    std::string comment; // the module's description, as display text
    float minimum;
    float maximum;
    float defaultValue;
    bool hertz;          // label "hz" (any case)
    bool logarithmic;    // hertz over a positive range
};

// Port order of every plugin: the channels' audio inputs, their audio
// outputs, one control input per module parameter, then the latency
// output (always 0).
struct Ports {
    int channels = 0;
    std::vector<std::string> inputSymbols, outputSymbols;
    std::vector<std::string> inputNames, outputNames;
    std::vector<Control> controls;
    std::string latencySymbol;

    std::uint32_t firstControl() const { return 2u * static_cast<std::uint32_t>(channels); }
    std::uint32_t latencyPort() const {
        return firstControl() + static_cast<std::uint32_t>(controls.size());
    }
    std::uint32_t count() const { return latencyPort() + 1; }
};

// The ports of a layout's plugin. Throws std::invalid_argument with a
// one-line reason when a parameter row cannot be offered (a bound or the
// default not finite, or min > default or default > max).
Ports derivePorts(const DSPDescriptionEx& descriptor, const Layout& layout);

// The value a bridge hands the module for a control port value: clamped
// to the parameter's range; false for a not-a-number value, which is not
// passed on.
bool controlValue(const Control& control, float portValue, float& value);

}  // namespace zelk::bridge
