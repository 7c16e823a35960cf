// Tags (title, artist, ...) as the audio library carries them from an
// input to an output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelk::audio {

// String metadata (title, artist, ...) by libsndfile's SF_STR_* number.
using Tags = std::vector<std::pair<int, std::string>>;

}  // namespace zelk::audio
