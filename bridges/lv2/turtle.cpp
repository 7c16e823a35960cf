/*
 * Builds, as strings, the two Turtle texts of an LV2 bundle: the manifest, which lists the
 * plugins, and the full description of their groups and ports. Both walk the same list of layouts
 * and name each plugin by lv2Uri, the function the bridge uses to find the layout a host asks for.
 * Ports come from derivePorts, as in the bridge, so the description and the running plugin agree
 * only while both number them in one order. The writers append to a shared stream, and each leaves
 * its statements closed so that the next can follow. Nothing is kept between calls.
 */
#include "bridges/lv2/turtle.h"

#include <charconv>
#include <sstream>

#include "bridges/common/naming.h"

namespace zelk::bridge {
namespace {

// A prefix used in writeGroup or writePlugin must be declared here, or the text no longer parses.
// The manifest declares its own shorter set.
constexpr const char* kPrefixes =
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n";

// A Turtle string literal of any bytes: the text as display text (valid
// UTF-8, no control characters), with quotes and backslashes escaped.
std::string literal(const std::string& text) {
    // Short quotes can't hold a raw line break, so this relies on displayText having removed
    // control characters. The text a"b comes out as "a\"b".
    std::string out = "\"";
    for (const char c : displayText(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A relative IRI for a file name: unreserved characters kept, the rest
// percent-encoded.
std::string fileIri(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "<";
    for (const char c : name) {
        // Where char is signed, a byte above 127 would be negative and index before the start of
        // hex. As unsigned, 0xC3 gives digits 12 and 3, so %C3; a space gives %20.
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '-' || u == '.' || u == '_' || u == '~';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out + ">";
}

// The shortest decimal that reads back as the same float, as a Turtle
// decimal or double.
std::string number(float value) {
    // to_chars ignores the locale, so the decimal mark is a point, and it writes no terminator:
    // the string must be built up to result.ptr.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // Without a point or exponent Turtle would read an integer, so 20 becomes 20.0, while 0.5 and
    // 1e+10 stay as they are.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// Units the descriptor's label names, by its symbol form; none otherwise.
const char* unitFor(const Control& control) {
    // The hertz flag wins over the label. A null result makes writePlugin leave out the unit line.
    if (control.hertz) return "units:hz";
    const std::string s = symbolFrom(control.label);
    if (s == "db") return "units:db";
    if (s == "ms") return "units:ms";
    if (s == "s") return "units:s";
    return nullptr;
}

// The two groups' URIs are the plugin's with #input or #output added; writePlugin refers to them
// by the same fragments, so both places must change together.
void writeGroup(std::ostringstream& out, const std::string& uri, const Layout& layout, bool input) {
    out << "<" << uri << (input ? "#input" : "#output") << ">\n"
        << "    a pg:" << layout.lv2Group << " , " << (input ? "pg:InputGroup" : "pg:OutputGroup")
        << " ;\n"
        << "    lv2:symbol " << literal(input ? "input" : "output") << " ;\n"
        << "    lv2:name " << literal(input ? "Input" : "Output");
    // The name line above is left open, so this optional property brings its own semicolon before
    // the closing point.
    if (!input) out << " ;\n    pg:source <" << uri << "#input>";
    out << " .\n\n";
}

void writePlugin(std::ostringstream& out, const DSPDescriptionEx& descriptor, const std::string& stem,
                 const Layout& layout) {
    const Ports ports = derivePorts(descriptor, layout);
    const std::string uri = lv2Uri(stem, layout);
    writeGroup(out, uri, layout, true);
    writeGroup(out, uri, layout, false);
    // The features are optional because the bridge manages without them: when it gets no maximum
    // block length from the options it takes a default scratch size.
    out << "<" << uri << ">\n"
        << "    a lv2:Plugin ;\n"
        << "    doap:name " << literal(pluginName(descriptor, layout)) << " ;\n"
        << "    rdfs:comment "
        << literal("The ZELK module " + stem + ".so on " + std::to_string(layout.channels) +
                   (layout.channels == 1 ? " channel" : " interleaved channels") +
                   ", every channel filtered.")
        << " ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable , bufsz:boundedBlockLength , opts:options ,"
           " urid:map ;\n"
        << "    opts:supportedOption bufsz:maxBlockLength ;\n"
        << "    pg:mainInput <" << uri << "#input> ;\n"
        << "    pg:mainOutput <" << uri << "#output> ;\n"
        << "    lv2:port ";
    // The running port number, which the host passes back to connectPort. With two channels the
    // inputs are 0 and 1, the outputs 2 and 3, the controls start at 4 and the latency port comes
    // last.
    std::uint32_t index = 0;
    // Opens a port's block, with a comma before it except at the first. It tells the first by
    // index 0, so it must be called before index is raised.
    auto separator = [&] { out << (index == 0 ? "[\n" : " , [\n"); };
    for (int io = 0; io < 2; ++io) {
        for (int c = 0; c < layout.channels; ++c) {
            const bool input = io == 0;
            separator();
            out << "        a lv2:AudioPort , " << (input ? "lv2:InputPort" : "lv2:OutputPort")
                << " ;\n"
                << "        lv2:index " << index << " ;\n"
                << "        lv2:symbol "
                << literal(input ? ports.inputSymbols[static_cast<std::size_t>(c)]
                                 : ports.outputSymbols[static_cast<std::size_t>(c)])
                << " ;\n"
                << "        lv2:name "
                << literal(input ? ports.inputNames[static_cast<std::size_t>(c)]
                                 : ports.outputNames[static_cast<std::size_t>(c)])
                << " ;\n"
                << "        pg:group <" << uri << (input ? "#input" : "#output") << "> ;\n"
                << "        lv2:designation pg:" << layout.channel[c].designation << "\n    ]";
            ++index;
        }
    }
    for (const Control& control : ports.controls) {
        separator();
        out << "        a lv2:ControlPort , lv2:InputPort ;\n"
            << "        lv2:index " << index << " ;\n"
            << "        lv2:symbol " << literal(control.symbol) << " ;\n"
            << "        lv2:name " << literal(control.name) << " ;\n"
            << "        lv2:default " << number(control.defaultValue) << " ;\n"
            << "        lv2:minimum " << number(control.minimum) << " ;\n"
            << "        lv2:maximum " << number(control.maximum);
        // Each optional property starts with the semicolon that ends the line before it, so a
        // control with none of them still closes properly.
        if (const char* unit = unitFor(control)) out << " ;\n        units:unit " << unit;
        if (control.logarithmic) out << " ;\n        lv2:portProperty pprop:logarithmic";
        if (!control.comment.empty()) out << " ;\n        rdfs:comment " << literal(control.comment);
        out << "\n    ]";
        ++index;
    }
    // The latency port is written for each layout, so the list has a last entry whose point can
    // end the whole plugin statement, even with no controls.
    separator();
    out << "        a lv2:ControlPort , lv2:OutputPort ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        lv2:symbol " << literal(ports.latencySymbol) << " ;\n"
        << "        lv2:name \"Latency\" ;\n"
        << "        lv2:designation lv2:latency ;\n"
        << "        lv2:portProperty lv2:integer ;\n"
        << "        units:unit units:frame ;\n"
        << "        lv2:minimum 0 ;\n"
        << "        lv2:maximum 0\n    ] .\n\n";
}

}  // namespace

// The layouts share one binary and one description file. The binary's name must keep this suffix,
// from which the bridge recovers the stem, and pluginTurtle's text belongs in the .ttl file named
// here. With no layouts only the prefixes remain.
std::string manifestTurtle(const std::string& stem, const std::vector<const Layout*>& layouts) {
    std::ostringstream out;
    out << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
        << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    for (const Layout* layout : layouts) {
        out << "<" << lv2Uri(stem, *layout) << ">\n"
            << "    a lv2:Plugin ;\n"
            << "    lv2:binary " << fileIri(stem + std::string(kLv2Suffix) + ".so") << " ;\n"
            << "    rdfs:seeAlso " << fileIri(stem + ".ttl") << " .\n\n";
    }
    return out.str();
}

std::string pluginTurtle(const DSPDescriptionEx& descriptor, const std::string& stem,
                         const std::vector<const Layout*>& layouts) {
    std::ostringstream out;
    out << kPrefixes << "\n";
    for (const Layout* layout : layouts) writePlugin(out, descriptor, stem, *layout);
    return out.str();
}

}  // namespace zelk::bridge
