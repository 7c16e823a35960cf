// Gain curves drawn by gnuplot. The script and the data go to gnuplot
// through a pipe and the picture comes back on its stdout, so no file name
// ever reaches the script.
#pragma once

#include <string>
#include <vector>

namespace zelk::analysis {

struct PlotCurve {
    std::string title;            // legend entry
    std::vector<double> gainDb;   // one value per frequency
};

struct GainPlot {
    std::string title;
    std::vector<double> frequencies;  // Hz, increasing
    std::vector<PlotCurve> curves;
};

enum class PictureFormat { Png, Svg };

// The gnuplot script that draws `plot`, data included.
std::string plotScript(const GainPlot& plot, PictureFormat format);

// Runs gnuplot and returns the picture. Throws Error when gnuplot is
// not installed, fails, or returns something that is not a picture.
std::string drawPlot(const GainPlot& plot, PictureFormat format);

}  // namespace zelk::analysis
