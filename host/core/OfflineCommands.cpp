/*
 * Binds the page's offline commands to OfflineDownloads. Each handler reads its arguments on the
 * calling thread, then hands the disk work to BackgroundWork under "offline", together with the
 * reply that receives the result. answer turns a Status into an Outcome.
 */
#include "core/OfflineCommands.h"

#include "core/OfflinePaths.h"

namespace velmora {

namespace {

// A success carries `value` (null unless one is given); a failure passes the status text on.
Outcome answer(const Status& status, nlohmann::json value = nullptr) {
    return status ? Outcome::success(std::move(value)) : Outcome::failure(status.error());
}

}  // namespace

void registerOfflineCommands(Dispatcher& d, OfflineDownloads& downloads, BackgroundWork& background) {
    d.add("offline_start", [&](const Args& a, Reply reply) {
        // An invalid title, episode or translation is answered at once, with no background work.
        // Otherwise the resulting folder name becomes the download's id.
        auto id = offlineFolderName(a.integer("title"), a.integer("episode"), a.text("translation"));
        if (!id) return reply(Outcome::failure(id.error()));
        auto url = a.text("url");
        nlohmann::json meta = nlohmann::json::object();
        if (a.has("meta"))
            for (auto& [key, value] : a.texts("meta")) meta[key] = value;
        background.run(
            "offline",
            [&downloads, id = *id, url, meta] { return answer(downloads.start(id, url, meta), id); },
            std::move(reply));
    });
    // Registers one command per member function. Each of these takes only an `id`, and the reply
    // is null on success.
    auto byId = [&](const char* name, Status (OfflineDownloads::*op)(const std::string&)) {
        d.add(name, [&downloads, &background, op](const Args& a, Reply reply) {
            auto id = a.text("id");
            background.run(
                "offline", [&downloads, op, id] { return answer((downloads.*op)(id)); }, std::move(reply));
        });
    };
    byId("offline_pause", &OfflineDownloads::pause);
    byId("offline_resume", &OfflineDownloads::resume);
    byId("offline_remove", &OfflineDownloads::remove);
    d.add("offline_list", [&](const Args&, Reply reply) {
        background.run(
            "offline",
            [&downloads] {
                return Outcome::success({{"items", downloads.list()}, {"used", downloads.usedBytes()}});
            },
            std::move(reply));
    });
}

}  // namespace velmora
