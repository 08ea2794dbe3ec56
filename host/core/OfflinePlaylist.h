#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace velmora {

// Resolves `ref` (a URI as written in a playlist) against the playlist's own
// address. Only http: and https: results are accepted: a playlist that points at
// file:, data: or any other scheme is refused.
Result<std::string> resolveUri(std::string_view base, std::string_view ref);

// One file a download fetches: the whole resource at `url`, or `length` bytes of
// it from `offset` on; stored under `file` in the episode's folder.
struct OfflinePart {
    enum class Kind { Segment, Init, Key };
    Kind kind = Kind::Segment;
    std::string url;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;
    std::string file;

    bool operator==(const OfflinePart&) const = default;
};

// What a media playlist becomes on disk: the playlist text with every address
// replaced by a local file name (byte ranges are cut into files of their own),
// and the files to fetch, in playlist order.
struct OfflinePlan {
    std::string playlist;
    std::vector<OfflinePart> parts;
};

// Whether the text is a master playlist (variants, no segments).
bool isMasterPlaylist(std::string_view text);

// The address of the variant with the highest bandwidth in a master playlist.
Result<std::string> bestVariant(std::string_view master, std::string_view base);

// Plans the download of a media playlist fetched from `base`.
Result<OfflinePlan> planOffline(std::string_view playlist, std::string_view base);

}  // namespace velmora
