/*
 * Wires the two updater commands into the dispatcher. The check answers with the update record or
 * an error. The download sends progress events tagged with its rid and answers once installing
 * ends.
 */
#include "core/UpdaterCommands.h"

namespace velmora {

void registerUpdaterCommands(Dispatcher& d, platform::Updater& updater, EmitEvent emit) {
    // updater is captured by reference, so it must outlive the dispatcher's handlers.
    d.add("updater_check", [&updater](const Args&, Reply reply) {
        updater.check([reply](Result<nlohmann::json> record) {
            reply(record ? Outcome::success(*record) : Outcome::failure(record.error()));
        });
    });
    d.add("updater_download_and_install", [&updater, emit](const Args& a, Reply reply) {
        const auto id = a.integer("rid");
        // Non-positive ids are refused before any work, which also makes the cast to unsigned
        // below exact.
        if (id <= 0) return reply(Outcome::failure("Неизвестное обновление"));
        auto send = [emit, id](const char* event, nlohmann::json data) {
            emit(kUpdaterProgressEvent, {{"rid", id}, {"event", event}, {"data", std::move(data)}});
        };
        platform::Updater::Progress progress{
            .started =
                [send](std::optional<std::uint64_t> length) {
                    nlohmann::json data = nlohmann::json::object();
                    // contentLength is left out when the size is unknown.
                    if (length) data["contentLength"] = *length;
                    send("Started", data);
                },
            .chunk = [send](std::size_t length) { send("Progress", {{"chunkLength", length}}); },
            .finished = [send] { send("Finished", nlohmann::json::object()); },
        };
        updater.downloadAndInstall(static_cast<std::uint64_t>(id), std::move(progress), [reply](Status status) {
            reply(status ? Outcome::success() : Outcome::failure(status.error()));
        });
    });
}

}  // namespace velmora
