// Making a module's LV2 bundle and LADSPA library (what `zelk-host bundle`
// does): a trial of the module, the bundle's files staged where no host
// scans, and an all-or-nothing commit that replaces only what an earlier
// bundle wrote. Uses the bridges' naming and record code and the host
// library; knows nothing of command lines.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridges/common/naming.h"
#include "hostlib/host.h"

namespace zelk::bundle {

// A module that cannot be bundled, or a folder that cannot be written or
// holds something the bundle would harm: one line saying which and why.
class BundleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a trial of the module showed.
struct Trial {
    std::vector<const bridge::Layout*> layouts;  // the layouts that work, in order
    std::vector<std::string> notes;              // one line per layout left out
    bool inPlaceSafe = true;                     // same output with one buffer, in every layout
};

// Calls the module's entry point again and requires the same descriptor;
// then for every layout creates a unit at 48 kHz with every parameter at
// its default, runs a block of noise through it with separate buffers and
// resets it, and runs the block in place in a second unit. A layout whose
// create, set parameter, block or reset fails, or whose output is not
// finite, is left out with a note. Throws BundleError
// when the descriptor changes, a parameter cannot be offered, or no
// layout works.
Trial tryModule(const std::shared_ptr<const host::Module>& module);

struct Request {
    std::shared_ptr<const host::Module> module;  // loaded by the caller
    std::filesystem::path moduleFile;            // the file it was loaded from
    std::filesystem::path lv2Folder;             // empty: no LV2 bundle
    std::filesystem::path ladspaFolder;          // empty: no LADSPA library
    std::filesystem::path bridgeFolder;          // holds zelk_lv2_bridge.so and zelk_ladspa_bridge.so
    bool force = false;                          // replace what another program wrote
};

struct Plugin {
    std::string identity;  // the URI, or the LADSPA label and ID
    std::string name;
};

struct Written {
    std::string format;  // "LV2 bundle" or "LADSPA library"
    std::filesystem::path path;
    std::vector<Plugin> plugins;
};

struct Result {
    Trial trial;
    std::vector<Written> written;
};

// Tries the module, then writes DIR/M.lv2/ (manifest.ttl, M.ttl, M_lv2.so,
// M.so and the bundle record) and DIR/M_ladspa.so with DIR/M_ladspa/ (M.zelk
// and the record), M being the module file's stem. Each folder is locked
// for the run, so concurrent runs take turns; the files are built in a
// hidden folder inside it (.zelk-bundle-*, which no host scans, and which
// a later run removes should a killed one leave it) and swapped into place
// at the end. A file name that holds a control character, leaves no stem
// or is too long for the bundle's names is refused. Signals are held back meanwhile, and a failure puts back
// what was there. An existing bundle folder or library is replaced only
// when its record shows that a bundle wrote it, or with `force`; a
// plugin identity that another bundle in the folder has is refused.
Result makeBundles(const Request& request);

}  // namespace zelk::bundle
