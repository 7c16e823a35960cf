/*
 * Takes a run's outputs from names to finished files, keeping one entry per output. The
 * constructor resolves every name before opening anything, write() sends data to a file at once
 * but holds a stream's back, and commit() finishes the files, places them and only then writes the
 * streams. That order follows from what can be undone: a replaced file can be restored, bytes sent
 * down a pipe cannot.
 */
#include "audio/pending_files.h"

#include "audio/errors.h"
#include "audio/signals.h"
#include "text/printable.h"

namespace zelk::audio {

PendingFiles::PendingFiles(const std::vector<std::string>& names, int standardOutput) {
    std::vector<OutputTarget> targets;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        OutputTarget target = OutputTarget::resolve(name, standardOutput);
        for (const OutputTarget& other : targets) {
            if (target.sameAs(other)) {
                throw RequestError("outputs " + text::printable(other.name()) + " and " + text::printable(name) +
                                   " are the same file");
            }
        }
        targets.push_back(std::move(target));
    }
    // Opened in a second pass, so a bad or duplicate name late in the list throws before any
    // output has been opened.
    for (const OutputTarget& target : targets) {
        entries_.push_back({std::make_unique<PendingOutput>(target), {}});
    }
}

// Matches the name exactly as the constructor got it, not the resolved path: "./a.wav" does not
// find "a.wav".
PendingFiles::Entry& PendingFiles::find(const std::string& name) {
    for (Entry& entry : entries_) {
        if (entry.output->target().name() == name) return entry;
    }
    throw Error("cannot write " + text::printable(name) + ": not a checked output");
}

void PendingFiles::write(const std::string& name, const std::string& contents) {
    Entry& entry = find(name);
    if (entry.output->target().kind() == OutputTarget::Kind::File) {
        entry.output->write(contents.data(), contents.size());
    } else {
        // A later call for the same stream replaces what was held.
        entry.contents = contents;
    }
}

void PendingFiles::finish() {
    if (finished_) return;
    for (Entry& entry : entries_) {
        if (entry.output->target().kind() == OutputTarget::Kind::File) entry.output->finish();
    }
    // Set only after every file succeeded, so commit() can call finish() again at no cost. Streams
    // are left out, since finishing one closes it before its contents are written.
    finished_ = true;
}

bool PendingFiles::hasStreams() const {
    for (const Entry& entry : entries_) {
        if (entry.output->target().kind() != OutputTarget::Kind::File) return true;
    }
    return false;
}

std::vector<std::string> PendingFiles::notDurable() const {
    std::vector<std::string> warnings;
    for (const Entry& entry : entries_) {
        if (!entry.output->notDurable().empty()) warnings.push_back(entry.output->notDurable());
    }
    return warnings;
}

void PendingFiles::commit() {
    finish();
    std::vector<PendingOutput*> files;
    std::vector<Entry*> streams;
    for (Entry& entry : entries_) {
        if (entry.output->target().kind() == OutputTarget::Kind::File) {
            files.push_back(entry.output.get());
        } else {
            streams.push_back(&entry);
        }
    }
    // Old files are kept until the streams are written too, so that a
    // stream that fails (a full standard output) puts them back.
    const bool keepBackups = files.size() > 1 || (!files.empty() && !streams.empty());
    // Restores the first `placed` files, last one first: with 2, files[1] and then files[0]; with
    // 0, none.
    const auto undo = [&](std::size_t placed) {
        for (std::size_t j = placed; j-- > 0;) files[j]->restore();
    };
    {
        const SignalsHeld held;
        for (std::size_t i = 0; i < files.size(); ++i) {
            try {
                files[i]->replace(keepBackups);
            } catch (...) {
                // Covers the files before i, not the one whose replace() threw.
                undo(i);
                throw;
            }
        }
        // Marked committed while signals are still held, so one that arrived during the renames
        // finds the flag set on release and does not end the run.
        if (streams.empty()) {
            for (PendingOutput* file : files) file->dropBackup();
            markCommitted();
            return;
        }
    }
    // Written with signals let through, since a stream may block.
    try {
        for (Entry* entry : streams) {
            entry->output->write(entry->contents.data(), entry->contents.size());
            entry->output->finish();
        }
    } catch (...) {
        // Held again so that a signal cannot stop the restoring halfway.
        const SignalsHeld held;
        undo(files.size());
        throw;
    }
    const SignalsHeld held;
    for (PendingOutput* file : files) file->dropBackup();
    markCommitted();
}

}  // namespace zelk::audio
