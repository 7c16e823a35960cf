// Making a module's LV2 bundle and LADSPA library (what `zelk-host bundle`
// does): a trial of the module, the bundle's files staged where no host
// scans, and an all-or-nothing commit that replaces only what an earlier
// bundle wrote. Uses the bridges' naming and record code, the host
// library and the audio library's signal holding; knows nothing of
// command lines.
#pragma once

#include <filesystem>
#include <functional>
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
    std::uint64_t descriptorPrint = 0;           // of the descriptor tried
};

// Calls the module's entry point again and requires the same descriptor;
// then for every layout creates units at 48 kHz with every parameter at
// its default and runs a stream of noise through them in blocks of
// several lengths (together longer than any chunk the bridges use), then
// resets them and runs a second stream: two units with separate buffers
// and one in place. A layout whose create, set parameter, block or reset
// fails, or whose output is not finite, is left out with a note; the
// module is safe in place only when the in-place output is the same bits
// as the separate one, and the two separate ones agree. Throws BundleError
// when the descriptor changes, a parameter cannot be offered, or no
// layout works.
Trial tryModule(const std::shared_ptr<const host::Module>& module);

// tryModule on the module file `file`, loaded in a child process of its
// own (in a process group of its own) that is stopped after `seconds`: a
// module that crashes, hangs or exits in its trial is a BundleError
// saying so, and nothing it starts outlives the trial. `shownAs` names
// the module in messages in place of `file`.
Trial tryModuleApart(const std::filesystem::path& file, const std::string& shownAs, double seconds);

struct Result;

struct Request {
    std::filesystem::path moduleFile;            // the module file, read once: its bytes are tried and copied
    std::filesystem::path lv2Folder;             // empty: no LV2 bundle
    std::filesystem::path ladspaFolder;          // empty: no LADSPA library
    std::filesystem::path bridgeFolder;          // holds zelk_lv2_bridge.so and zelk_ladspa_bridge.so
    bool force = false;                          // replace what another program wrote
    double trialSeconds = 30;                    // the trial's time limit
    // Told once, with the folder, when another run holds a folder's lock
    // and this one waits for it.
    std::function<void(const std::filesystem::path&)> waiting;
    // Given the result once everything is staged, before anything is put
    // in place: what it throws (a report that cannot be written) undoes
    // the run, which then leaves every folder as it was.
    std::function<void(const Result&)> report;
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

// Reads the module file once and tries those bytes (tryModuleApart), then
// writes DIR/M.lv2/ (manifest.ttl, M.ttl, M_lv2.so, M.so and the bundle
// record) and DIR/M_ladspa.so with DIR/M_ladspa/ (M.zelk and the record),
// M being the module file's stem, the module copies being those bytes.
// Output folders inside a name the run writes are refused before anything
// is made; folders the run makes get mode 755 (files 644 or 755) and are
// removed should it fail. Each folder is locked for the run, so concurrent
// runs take turns (`waiting` is told when one must); the files are built
// in a hidden folder inside it (.zelk-bundle-PID-XXXXXX, which no host
// scans, and which a later run of the same user removes should a killed
// one leave it, first making the renames its journal shows were not made)
// and swapped into place at the end, after `report`. A file
// name that holds a control character, leaves no stem, is too long for the
// bundle's names or gives the stem "manifest" is refused. Signals are held
// back meanwhile, and a failure puts back what was there. An existing
// bundle folder or library is replaced only when its record shows that a
// bundle wrote it (and from a file of the same name), or with `force`;
// files the user added inside it are kept. A plugin identity that another
// bundle in the folder has is refused, and nothing is removed across a
// mount point.
Result makeBundles(const Request& request);

}  // namespace zelk::bundle
