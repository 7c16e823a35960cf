// What a signal that ends a run must still do: remove the named temporary
// files the run has made, clear the progress line, and exit with 128 plus
// the signal's number as shells expect (129 SIGHUP, 130 SIGINT, 141
// SIGPIPE, 143 SIGTERM), which then says that no output was put in place.
// Every signal whose default action ends the process is caught (SIGQUIT,
// SIGUSR1, SIGALRM, SIGXCPU, SIGXFSZ, the real-time ones, ...), but one the
// program was started with ignored stays ignored. A crash signal (SIGSEGV
// and the like, from a faulty module) removes the files too, then takes its
// default action. Once the output is in place (markCommitted) a signal no
// longer ends the run: it finishes, and its status 0 says the output is
// complete.
#pragma once

#include <signal.h>

#include <string>

namespace zelk::audio {

// Installs the handlers; called once, before any output is opened.
void installSignalHandlers();

// The outputs are in place: from now on a signal does not end the run.
void markCommitted();

// Names a temporary file for the handlers to remove; returns its slot,
// or -1 when every slot is taken (the file is then not covered).
int registerTemporary(const std::string& path);
// The file at `slot` is gone or has been renamed: the handlers forget it.
void forgetTemporary(int slot);

// Holds every signal that would end the run back while alive, so that
// several renames happen all or none; a held signal acts when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

private:
    sigset_t saved_;  // the mask before
};

// Whether a progress line is on the terminal, for the handlers to clear.
void setProgressLineShown(bool shown);

}  // namespace zelk::audio
