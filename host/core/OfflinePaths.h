#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora {

// The folder of one downloaded episode, named from ids only: the title id, the
// episode number and the translation's key (its id on the service, or a key the
// page derives from it), e.g. "t12-e3-r45". Nothing the service names a title or
// a translation ever becomes part of a path.
Result<std::string> offlineFolderName(std::int64_t title, std::int64_t episode, std::string_view translationKey);

// Whether `name` is a folder name offlineFolderName can give.
bool isOfflineFolderName(std::string_view name);

// The path part of a velmora://offline/ address, checked: a folder of a download
// and one file in it ("t1-e1-r5/s00001.ts"). Anything else (an empty or absolute
// path, "..", ".", escapes, hidden or odd names, deeper paths) is refused.
// Symbolic links are the opener's business: it never follows one.
std::optional<std::string> checkOfflinePath(std::string_view path);

// The content type a downloaded file is served with, by its extension.
std::string offlineContentType(std::string_view file);

}  // namespace velmora
