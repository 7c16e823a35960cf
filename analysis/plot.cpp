/*
 * Turns a set of gain curves into a gnuplot script and has gnuplot draw it. plotScript builds one
 * string that holds both the settings and the data, and drawPlot feeds it to a gnuplot child
 * through runChild, then checks how the child ended and what it wrote before returning the picture
 * bytes. Each way of failing ends in an Error with the first line of gnuplot's stderr where there
 * is one.
 */
#include "analysis/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "analysis/child_process.h"
#include "analysis/errors.h"

namespace zelk::analysis {
namespace {

// Text from a module as a single-quoted gnuplot string: printable ASCII
// only, quotes doubled.
std::string quoted(const std::string& text) {
    // A title such as it's becomes 'it''s'. Newlines and bytes outside ASCII are dropped, so a
    // title cannot end its own line of the script.
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'') {
            result += "''";
        } else if (c >= ' ' && c <= '~') {
            result += c;
        }
    }
    return result + "'";
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    // Without a newline, find gives npos and substr takes the whole text.
    return text.substr(0, end);
}

}  // namespace

std::string plotScript(const GainPlot& plot, PictureFormat format) {
    // Both start at 0, so the 0 dB line stays in view even when every gain lies on one side of it.
    double lowest = 0.0;
    double highest = 0.0;
    for (const PlotCurve& curve : plot.curves) {
        for (const double g : curve.gainDb) {
            lowest = std::min(lowest, g);
            highest = std::max(highest, g);
        }
    }
    // The limits snap outwards to multiples of 6 dB: gains from -40 to 3.2 give -42 to 6. The
    // added 1 dB leaves room above the highest curve, and the -96 limit keeps deep nulls from
    // flattening the rest.
    const double bottom = std::max(-96.0, std::floor(lowest / 6.0) * 6.0);
    const double top = std::ceil((highest + 1.0) / 6.0) * 6.0;

    std::string s;
    char line[256];
    if (format == PictureFormat::Png) {
        s += "set terminal pngcairo size 1000,600 noenhanced font 'sans,10'\n";
    } else {
        s += "set terminal svg size 900,540 noenhanced font 'sans,11' background '#ffffff'\n";
    }
    s += "set output\n";  // the picture goes to stdout
    s += "set title " + quoted(plot.title) + "\n";
    s += "set xlabel 'Frequency (Hz)'\nset ylabel 'Gain (dB)'\n";
    s += "set logscale x 10\nset format x '%.0s%c'\n";
    std::snprintf(line, sizeof line, "set xrange [%.6g:%.6g]\nset yrange [%g:%g]\n",
                  plot.frequencies.front(), plot.frequencies.back(), bottom, top);
    s += line;
    s += top - bottom > 60.0 ? "set ytics 12\nset mytics 2\n" : "set ytics 6\n";
    s += "set mxtics 10\n";
    s += "set grid xtics mxtics ytics mytics lt 1 lc rgb '#b0b0b0' lw 1, lt 1 lc rgb '#e4e4e4' lw 1\n";
    s += "set key bottom left box opaque\n";

    s += "$data << EOD\n";
    for (std::size_t i = 0; i < plot.frequencies.size(); ++i) {
        std::snprintf(line, sizeof line, "%.8g", plot.frequencies[i]);
        s += line;
        for (const PlotCurve& curve : plot.curves) {
            // Each curve needs a gain for every frequency, as the index is not checked here.
            std::snprintf(line, sizeof line, " %.6f", curve.gainDb[i]);
            s += line;
        }
        s += "\n";
    }
    s += "EOD\n";
    s += "plot ";
    for (std::size_t c = 0; c < plot.curves.size(); ++c) {
        if (c != 0) s += ", \\\n     ";
        // Column 1 holds the frequency, so curve 0 is read from column 2.
        s += "$data using 1:" + std::to_string(c + 2) + " with lines linewidth 2 title " +
             quoted(plot.curves[c].title);
    }
    s += "\n";
    return s;
}

std::string drawPlot(const GainPlot& plot, PictureFormat format) {
    ChildResult result;
    try {
        result = runChild({"gnuplot"}, plotScript(plot, format));
    } catch (const ProgramNotFound&) {
        throw Error(
            "cannot draw the plot: gnuplot is not installed (Debian package gnuplot-nox)");
    }
    // Never an empty reason: what gnuplot said, else how it ended.
    const std::string said = firstLine(result.err);
    // Tested before the exit status, because runChild also sets that to 128 plus the signal
    // number.
    if (result.signal != 0) {
        throw Error("gnuplot was stopped by signal " + std::to_string(result.signal) + " (" +
                    strsignal(result.signal) + ")" + (said.empty() ? "" : ": " + said));
    }
    if (result.exitStatus != 0) {
        throw Error("gnuplot failed (status " + std::to_string(result.exitStatus) + ")" +
                    (said.empty() ? " without saying why" : ": " + said));
    }
    // A PNG must open with its signature; an SVG may have an XML prolog first, so its tag is
    // searched for anywhere.
    const bool looksRight = format == PictureFormat::Png
                                ? result.out.starts_with("\x89PNG\r\n\x1a\n")
                                : result.out.find("<svg") != std::string::npos;
    if (!looksRight) {
        throw Error("gnuplot returned no " +
                        std::string(format == PictureFormat::Png ? "PNG" : "SVG") +
                        " picture" + (said.empty() ? "" : ": " + said));
    }
    return result.out;
}

}  // namespace zelk::analysis
