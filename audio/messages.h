// libsndfile's and the system's reasons for a failed read or write, in the
// tool's words: one clear cause that names where it lies ("no space left
// on the device holding /mnt/usb", "/tmp is a folder, not an audio file").
#pragma once

#include <string>

#include "audio/output_target.h"

namespace zelk::audio {

// libsndfile's text without its "System error : " and its final period.
std::string plainReason(const std::string& reason);

// Why writing `target` failed: `reason` is libsndfile's or the system's
// text. A full disk, a used-up quota, a file too large or a read-only file
// system is named with the folder that holds the file; libsndfile's vague
// words ("Unspecified internal error.", which some of its encoders give
// for a full disk) are taken for a full disk when the folder's file system
// has no space left, and are otherwise the encoder's failure.
std::string writeReason(const OutputTarget& target, const std::string& reason);

// The message for an input `name` that libsndfile refuses to open with
// `reason`: a folder, an empty file, a format it does not know, a damaged
// header, an encoding it cannot decode, or the system's reason. `shown`
// is the name as messages give it; `headerCut` when the file ended within
// its header, `empty` when it holds no byte at all (a stream, a device).
// `log` is libsndfile's log of the open (SFC_GET_LOG_INFO): what it tells
// of the header (the file ends before its samples, a 'data' chunk before
// the 'fmt ', a rate of 0, two 'data' chunks, 24-bit float) is said in
// plain words rather than libsndfile's reason.
std::string readFailure(const std::string& name, const std::string& shown, const std::string& reason,
                        bool headerCut = false, bool empty = false, const std::string& log = "");

// What is wrong with an input whose decoding failed with libsndfile's
// `reason`, in plain words ("its header is damaged or cut short (no 'data'
// chunk marker)"): the end of "cannot read NAME: ...".
std::string decodeFailure(const std::string& reason);

// libsndfile's `reason` for ending an input's data early, as the warning
// about it gives it in parentheses ("the FLAC decoder lost sync"); "" when
// it says nothing more than that the data ended.
std::string damageReason(const std::string& reason);

}  // namespace zelk::audio
