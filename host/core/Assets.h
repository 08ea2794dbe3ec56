#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One file of the UI, Brotli-compressed at build time (tools/assetgen.cpp).
struct EmbeddedAsset {
    const char* path;  // request path, "/index.html"
    const unsigned char* data;
    std::size_t size;
    std::size_t originalSize;
};

struct AssetTable {
    const EmbeddedAsset* entries;
    std::size_t count;
};

struct ServedAsset {
    std::string body;
    std::string contentType;
};

// The decompressed file for a request path ("/" and "" serve "/index.html"),
// or nothing when the table has no such path.
std::optional<ServedAsset> serveAsset(const AssetTable& table, std::string_view requestPath);

std::string contentTypeFor(std::string_view path);

std::optional<std::string> brotliDecompress(const unsigned char* data, std::size_t size, std::size_t originalSize);

}  // namespace velmora
