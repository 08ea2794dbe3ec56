// Fuzz target: the embedded files. The input is used as a request path against a
// small table built from test files, and (after a two-byte claimed size) as
// compressed bytes; it is also compressed and decoded back.
//
// Checked: a served path gives exactly one of the table's files with that file's
// content type; decoding never gives more or fewer bytes than claimed; what was
// compressed decodes to itself.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Assets.h"

namespace velmora {
extern const AssetTable fixtureAssets;
}

using namespace velmora;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "assets fuzz: %s\n", what);
    std::abort();
}

struct File {
    std::string path, body, type;
};

std::vector<File> tableFiles() {
    std::vector<File> files;
    for (std::size_t i = 0; i < fixtureAssets.count; ++i) {
        const std::string path = fixtureAssets.entries[i].path;
        std::ifstream in(std::filesystem::path(VELMORA_FIXTURE_DIST) / path.substr(1), std::ios::binary);
        if (!in) fail("a fixture file is missing");
        files.push_back({path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                         contentTypeFor(path)});
    }
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<File> files = tableFiles();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto served = serveAsset(fixtureAssets, text)) {
        bool known = false;
        for (const auto& f : files) known = known || (served->body == f.body && served->contentType == f.type);
        if (!known) fail("a served path gave something that is not one of the table's files");
    }
    if (contentTypeFor(text).empty()) fail("an empty content type");

    if (size >= 2) {
        const std::size_t claimed = data[0] | data[1] << 8;
        if (auto out = brotliDecompress(data + 2, size - 2, claimed); out && out->size() != claimed)
            fail("decoded size differs from the claimed size");
    }

    std::string packed(BrotliEncoderMaxCompressedSize(size) + 16, '\0');
    std::size_t packedSize = packed.size();
    if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, size, data, &packedSize,
                               reinterpret_cast<std::uint8_t*>(packed.data())))
        fail("compression failed");
    auto back = brotliDecompress(reinterpret_cast<const unsigned char*>(packed.data()), packedSize, size);
    if (!back || *back != text) fail("compressed bytes do not decode to themselves");
    return 0;
}
