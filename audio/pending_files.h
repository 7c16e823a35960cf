// Several output files written all or none. Every target is checked, and
// two names of one file refused, before any work is done; each file is
// built unnamed beside its target, and all are put in place together at the
// end, once every one is complete on disk. Should one rename fail, those already made are undone, the
// old files put back. Streams (devices, FIFOs, standard output) are written
// last, once the files are in place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output_target.h"

namespace zelk::audio {

class PendingFiles {
public:
    // `names` as given on the command line; empty ones are skipped. Throws
    // RequestError for two names of one file, Error for a target that
    // cannot be written. "-" is the descriptor `standardOutput`.
    explicit PendingFiles(const std::vector<std::string>& names, int standardOutput = 1);
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;

    // The contents of the output named `name`. Throws Error.
    void write(const std::string& name, const std::string& contents);
    // Every file complete and flushed to disk, none yet in place: a
    // failure after this leaves the old files as they were. Throws Error.
    void finish();
    // Puts every output in place (finishing them first if need be); the
    // files are put back as they were should a stream after them fail.
    // Throws Error.
    void commit();
    // True when an output is a stream: it is written only at commit(), so
    // a report that names it as written comes after.
    bool hasStreams() const;
    // After commit(): the warnings of files in place whose folder could
    // not be flushed to disk (see PendingOutput::notDurable()).
    std::vector<std::string> notDurable() const;

private:
    struct Entry {
        std::unique_ptr<PendingOutput> output;
        std::string contents;  // for a stream, written at commit
    };
    Entry& find(const std::string& name);
    std::vector<Entry> entries_;
    bool finished_ = false;
};

}  // namespace zelk::audio
