#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace velmora {

// The update offered by a manifest for this platform.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> date;   // pub_date, as sent
    std::optional<std::string> notes;
    std::string url;
    std::string signature;             // Base64 of the minisign signature file
    nlohmann::json manifest;           // the whole document
};

// Replaces {{target}} and {{arch}} in the endpoint template.
std::string expandEndpoint(std::string endpointTemplate, std::string_view target, std::string_view arch);

// Compares two semantic versions (2.0.0; build metadata ignored, a pre-release
// below its release): <0, 0 or >0, or nothing when either is not a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Whether `text` is an RFC 3339 date-time; the reason when it is not.
Status checkRfc3339(std::string_view text);

// Reads the update server's answer: 204 is no update, another 2xx carries the
// manifest, anything else fails. The entry `platformKey` ("linux-x86_64") must
// carry `url` and `signature`; an offer not newer than `currentVersion` is no update.
Result<std::optional<UpdateOffer>> readManifest(int status, std::string_view body, std::string_view platformKey,
                                                std::string_view currentVersion);

// The update record handed to the page; `id` is the handle for download and install.
nlohmann::json updateRecord(const UpdateOffer& offer, std::string_view currentVersion, std::uint64_t id);

// Whether the updater may fetch from this address (the package, the manifest
// and every redirect): https, or plain http to a loopback address only.
bool updateAddressAllowed(std::string_view url);

// The arguments the new version is started with after an update: the running
// ones, less any sign-in link (its tokens must not be handed on).
std::vector<std::string> restartArguments(const std::vector<std::string>& arguments);

// Owner and permission bits of a file or folder.
struct FileOwnership {
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;  // st_mode
};

// Why the running binary must not replace itself, or nothing when it may: the
// binary or its folder can be written by group or others, or is owned by
// another user than `uid`.
std::optional<std::string> selfUpdateRefusal(const FileOwnership& binary, const FileOwnership& folder,
                                             std::uint32_t uid);

}  // namespace velmora
