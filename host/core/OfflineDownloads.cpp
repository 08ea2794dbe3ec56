/*
 * Runs the offline download queue: a map of entries guarded by one mutex, with each running
 * download on its own thread. start and resume mark an entry "queued", and pumpLocked starts the
 * oldest queued entries up to `parallel`. Each thread runs run, which calls download: it builds or
 * reads back a plan of parts, fetches each missing part into a ".part" file, renames it into place
 * and finally writes "complete". pause, remove and the destructor set the entry's Stop and cancel
 * its session, run records the outcome, and waitFor joins the thread. Marker files let restore
 * rebuild the entries after a restart.
 */
#include "core/OfflineDownloads.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/OfflinePaths.h"
#include "core/OfflinePlaylist.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Caps on a fetched playlist (16 MiB) and on reads of task.json and plan.json (4 MiB).
constexpr std::size_t kMaxPlaylist = 16u << 20;
constexpr std::size_t kMaxRecord = 4u << 20;
constexpr std::uint64_t kSpaceCheckEvery = 4u << 20;  // bytes written between free-space checks
// The fetch callback returns this text when a stop was asked for. run then decides by `stop`, not
// by this text.
constexpr const char* kStopped = "stopped";

const char* kindName(OfflinePart::Kind k) {
    return k == OfflinePart::Kind::Key ? "key" : k == OfflinePart::Kind::Init ? "init" : "segment";
}

// Any text other than "key" or "init" becomes a segment.
OfflinePart::Kind kindOf(const std::string& s) {
    return s == "key" ? OfflinePart::Kind::Key : s == "init" ? OfflinePart::Kind::Init : OfflinePart::Kind::Segment;
}

// The plan.json layout. offset and length are written only when set, so parts fetched whole carry
// neither.
json planJson(const OfflinePlan& plan, const std::string& file) {
    json parts = json::array();
    for (const auto& p : plan.parts) {
        json j = {{"kind", kindName(p.kind)}, {"url", p.url}, {"file", p.file}};
        if (p.offset) j["offset"] = *p.offset;
        if (p.length) j["length"] = *p.length;
        parts.push_back(j);
    }
    return {{"file", file}, {"parts", parts}};
}

// A stored plan, or nothing when it is missing or damaged (it is then made again).
std::optional<std::pair<std::string, std::vector<OfflinePart>>> readPlan(const std::string& text) {
    // A missing field or a value of the wrong type throws from at() or get(), and the plan then
    // counts as damaged.
    try {
        auto j = json::parse(text);
        std::vector<OfflinePart> parts;
        for (const auto& p : j.at("parts")) {
            OfflinePart part{kindOf(p.at("kind").get<std::string>()), p.at("url").get<std::string>(), std::nullopt,
                             std::nullopt, p.at("file").get<std::string>()};
            if (p.contains("offset")) part.offset = p.at("offset").get<std::uint64_t>();
            if (p.contains("length")) part.length = p.at("length").get<std::uint64_t>();
            // A plan is only ever our own, but a damaged one must not name files elsewhere.
            if (!checkOfflinePath("t0-e0-r0/" + part.file)) return std::nullopt;
            parts.push_back(std::move(part));
        }
        auto file = j.at("file").get<std::string>();
        // Names are checked under a sample folder name, so only the name itself is tested. A plan
        // with no parts also counts as damaged.
        if (parts.empty() || !checkOfflinePath("t0-e0-r0/" + file)) return std::nullopt;
        return std::pair{file, parts};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the source is a file played directly (its address ends in "mp4").
bool directFile(const std::string& url) { return url.size() >= 3 && url.compare(url.size() - 3, 3, "mp4") == 0; }

}  // namespace

OfflineDownloads::OfflineDownloads(platform::OfflineFiles& files, platform::HttpFetcher& http, Options options,
                                   Notify notify)
    : files_(files), http_(http), options_(std::move(options)), notify_(std::move(notify)) {}

// Threads are collected under the lock and joined outside it, because each run takes the mutex as
// it ends. exiting_ keeps pumpLocked from starting new downloads while they wind down.
OfflineDownloads::~OfflineDownloads() {
    std::vector<std::shared_ptr<std::thread>> threads;
    {
        std::unique_lock lock(mutex_);
        exiting_ = true;
        for (auto& [id, e] : entries_) {
            // Stop::Exit leaves no "paused" marker, so restore queues the download again on the
            // next start.
            if (e.session && !e.finished) {
                e.stop = Stop::Exit;
                e.session->cancel();
            }
            if (e.thread) threads.push_back(e.thread);
        }
    }
    for (auto& t : threads)
        if (t->joinable()) t->join();
}

// When free space cannot be read (no value), the check passes.
Status OfflineDownloads::spaceLeft(const std::filesystem::path& where) const {
    auto free = files_.freeBytes(where);
    if (free && *free < options_.minFreeBytes) return Status::failure(kNoSpace);
    return success();
}

json OfflineDownloads::statusLocked(const Entry& e) const {
    return {{"id", e.id},   {"state", e.state}, {"bytes", e.bytes}, {"share", e.share},
            {"speed", e.speed}, {"error", e.error}, {"meta", e.meta}, {"file", e.file}};
}

void OfflineDownloads::notifyLocked(const Entry& e) {
    if (notify_) notify_(statusLocked(e));
}

void OfflineDownloads::restore() {
    std::unique_lock lock(mutex_);
    for (const auto& name : files_.folders(options_.root)) {
        // Skips folders whose names are not download ids, and ids already known.
        if (!isOfflineFolderName(name) || entries_.count(name)) continue;
        const auto dir = folder(name);
        auto task = files_.read(dir / "task.json", kMaxRecord);
        json record;
        try {
            if (task && *task) record = json::parse(**task);
        } catch (const std::exception&) {
        }
        // A folder with no readable task.json holding a string url is deleted.
        if (!record.is_object() || !record.contains("url") || !record["url"].is_string()) {
            files_.removeTree(dir);  // a folder whose start never finished
            continue;
        }
        Entry e;
        e.id = name;
        e.url = record["url"].get<std::string>();
        e.meta = record.value("meta", json::object());
        e.order = record.value("order", std::uint64_t{0});
        std::map<std::string, std::uint64_t> sizes;
        for (auto& [file, size] : files_.files(dir)) sizes[file] = size;
        if (auto plan = files_.read(dir / "plan.json", kMaxRecord); plan && *plan)
            if (auto parsed = readPlan(**plan)) {
                e.file = parsed->first;
                // share counts whole parts present, not bytes: 3 of 12 parts gives 0.25. ".part"
                // files have other names, so they never match a part.
                std::size_t have = 0;
                for (const auto& p : parsed->second)
                    if (auto it = sizes.find(p.file); it != sizes.end()) e.bytes += it->second, ++have;
                e.share = static_cast<double>(have) / static_cast<double>(parsed->second.size());
            }
        // "complete" wins over "paused". Anything else is queued and may start at the pumpLocked
        // below.
        if (sizes.count("complete")) e.state = "done", e.share = 1;
        else if (sizes.count("paused")) e.state = "paused";
        else e.state = "queued";
        // Later starts are numbered past every restored order, so list keeps the start order.
        nextOrder_ = std::max(nextOrder_, e.order + 1);
        entries_.emplace(name, std::move(e));
    }
    pumpLocked();
}

Status OfflineDownloads::start(const std::string& id, const std::string& url, const nlohmann::json& meta) {
    if (!isOfflineFolderName(id)) return Status::failure("Неверное имя загрузки");
    if (!resolveUri(url, url)) return Status::failure("Недопустимый адрес видео");
    std::unique_lock lock(mutex_);
    // For a known id, a paused or failed download is resumed and any other state succeeds
    // unchanged. The lock is released first because resume takes the mutex itself.
    if (auto it = entries_.find(id); it != entries_.end()) {
        const bool stopped = it->second.state == "paused" || it->second.state == "failed";
        lock.unlock();
        return stopped ? resume(id) : success();
    }
    const auto dir = folder(id);
    if (auto ok = spaceLeft(options_.root); !ok) return ok;
    if (auto ok = files_.makeFolder(dir); !ok) return ok;
    Entry e;
    e.id = id;
    e.url = url;
    e.meta = meta.is_object() ? meta : json::object();
    e.order = nextOrder_++;
    const json task = {{"url", url}, {"meta", e.meta}, {"order", e.order}};
    // task.json is written before the entry exists. If writing fails, the folder is removed so
    // that restore never finds a half-made download.
    if (auto ok = files_.replace(dir / "task.json", task.dump(2)); !ok) {
        files_.removeTree(dir);
        return ok;
    }
    auto& added = entries_.emplace(id, std::move(e)).first->second;
    notifyLocked(added);
    pumpLocked();
    return success();
}

// Waits until the entry is gone, has no thread, or its thread has finished. The thread is then
// moved out and joined without the lock, because run still takes the mutex after setting
// `finished`.
void OfflineDownloads::waitFor(std::unique_lock<std::mutex>& lock, const std::string& id) {
    ended_.wait(lock, [&] {
        auto it = entries_.find(id);
        return it == entries_.end() || !it->second.thread || it->second.finished;
    });
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.thread) return;
    auto thread = std::move(it->second.thread);
    lock.unlock();
    if (thread->joinable()) thread->join();
    lock.lock();
}

Status OfflineDownloads::pause(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Status::failure("Загрузка не найдена");
    // Only queued or downloading entries change; any other state succeeds as is.
    if (it->second.state != "queued" && it->second.state != "downloading") return success();
    // The marker is written first, so the download stays paused across a restart even if the
    // thread has not stopped yet.
    if (auto ok = files_.replace(folder(id) / "paused", ""); !ok) return ok;
    if (it->second.state == "downloading") {
        it->second.stop = Stop::Pause;
        if (it->second.session) it->second.session->cancel();
        // For a running download, run sets "paused" and notifies; this call returns only after the
        // thread ends.
        waitFor(lock, id);
    } else {
        it->second.state = "paused";
        notifyLocked(it->second);
    }
    return success();
}

Status OfflineDownloads::resume(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Status::failure("Загрузка не найдена");
    auto& e = it->second;
    if (e.state != "paused" && e.state != "failed") return success();
    // The marker goes before the state changes, so a failed removal leaves the download paused
    // both on disk and in memory.
    if (auto ok = files_.removeFile(folder(id) / "paused"); !ok) return ok;
    e.state = "queued";
    e.error.clear();
    notifyLocked(e);
    pumpLocked();
    return success();
}

Status OfflineDownloads::remove(const std::string& id) {
    if (!isOfflineFolderName(id)) return Status::failure("Неверное имя загрузки");
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
        // Only a running thread is told to stop. For one that has already finished, waitFor just
        // joins it.
        if (it->second.thread && !it->second.finished) {
            it->second.stop = Stop::Remove;
            if (it->second.session) it->second.session->cancel();
        }
        waitFor(lock, id);
    }
    // The folder is deleted only after the thread has ended, so nothing writes into it afterwards.
    // If deletion fails, the entry stays listed.
    auto removed = files_.removeTree(folder(id));
    if (!removed) return removed;
    if (auto it = entries_.find(id); it != entries_.end()) {
        entries_.erase(it);
        if (notify_) notify_({{"id", id}, {"state", "removed"}});
    }
    pumpLocked();
    return success();
}

json OfflineDownloads::list() {
    std::unique_lock lock(mutex_);
    std::vector<const Entry*> sorted;
    for (const auto& [id, e] : entries_) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
    json out = json::array();
    for (auto* e : sorted) out.push_back(statusLocked(*e));
    return out;
}

std::uint64_t OfflineDownloads::usedBytes() {
    std::unique_lock lock(mutex_);
    std::uint64_t total = 0;
    // Adds each entry's bytes as last counted, not a fresh reading of the disk.
    for (const auto& [id, e] : entries_) total += e.bytes;
    return total;
}

void OfflineDownloads::pumpLocked() {
    if (exiting_) return;
    unsigned running = 0;
    std::vector<Entry*> queued;
    for (auto& [id, e] : entries_) {
        if (e.state == "downloading") ++running;
        else if (e.state == "queued") queued.push_back(&e);
    }
    std::sort(queued.begin(), queued.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (auto* e : queued) {
        if (running >= options_.parallel) break;
        if (e->thread) {  // an earlier run's thread has ended; let it go first
            if (e->thread->joinable()) e->thread->join();
            e->thread.reset();
        }
        e->state = "downloading";
        e->stop = Stop::None;
        e->finished = false;
        e->speed = 0;
        // Each run gets a new session. cancel() on it is how a stop reaches a fetch in progress.
        e->session = http_.session();
        const std::string id = e->id;
        // The thread captures the id, not the entry, and looks the entry up under the lock each
        // time.
        e->thread = std::make_shared<std::thread>([this, id] { run(id); });
        notifyLocked(*e);
        ++running;
    }
}

void OfflineDownloads::run(const std::string& id) {
    std::shared_ptr<platform::HttpSession> session;
    {
        std::unique_lock lock(mutex_);
        // The shared_ptr copy keeps the session alive during download, even though the entry's own
        // copy is reset at the end.
        session = entries_.at(id).session;
    }
    Status result = download(id, *session);
    std::unique_lock lock(mutex_);
    auto& e = entries_.at(id);
    e.session.reset();
    e.finished = true;
    e.speed = 0;
    // The state follows `stop` first: after a pause, the failed fetch it caused is not recorded as
    // an error.
    switch (e.stop) {
    case Stop::None:
        e.state = result ? "done" : "failed";
        e.error = result ? "" : result.error();
        if (result) e.share = 1;
        notifyLocked(e);
        break;
    case Stop::Pause:
        e.state = "paused";
        notifyLocked(e);
        break;
    case Stop::Remove:
    case Stop::Exit:
        e.state = "stopped";  // removed by the caller, or taken up again by the next run
        break;
    }
    // Wakes waitFor in pause, remove and start, then fills the freed slot.
    ended_.notify_all();
    pumpLocked();
}

Status OfflineDownloads::download(const std::string& id, platform::HttpSession& session) {
    const auto dir = folder(id);
    std::string url;
    {
        std::unique_lock lock(mutex_);
        url = entries_.at(id).url;
    }
    if (auto ok = spaceLeft(dir); !ok) return ok;

    // The plan: made once from the playlist, then read back on every later run, so
    // that a resumed download fetches the same files under the same names.
    std::optional<std::pair<std::string, std::vector<OfflinePart>>> plan;
    // A damaged or missing plan.json is made again from the playlist.
    if (auto stored = files_.read(dir / "plan.json", kMaxRecord); stored && *stored) plan = readPlan(**stored);
    if (!plan) {
        OfflinePlan made;
        std::string file = "index.m3u8";
        // A direct file is a single segment part with no playlist to rewrite.
        if (directFile(url)) {
            file = "video.mp4";
            made.parts.push_back({OfflinePart::Kind::Segment, url, std::nullopt, std::nullopt, file});
        } else {
            auto fetchText = [&](const std::string& address) -> Result<std::string> {
                std::string text;
                auto ok = session.fetch(address, std::nullopt, std::nullopt, [&](std::string_view piece) {
                    if (text.size() + piece.size() > kMaxPlaylist) return Status::failure("Плейлист слишком велик");
                    text.append(piece);
                    return success();
                });
                if (!ok) return Result<std::string>::failure(ok.error());
                return text;
            };
            auto text = fetchText(url);
            if (!text) return Status::failure(text.error());
            std::string base = url;
            // For a master playlist, the best variant is fetched. `base` becomes that variant's
            // address, so its relative entries resolve against it.
            if (isMasterPlaylist(*text)) {
                auto variant = bestVariant(*text, url);
                if (!variant) return Status::failure(variant.error());
                base = *variant;
                text = fetchText(base);
                if (!text) return Status::failure(text.error());
            }
            auto planned = planOffline(*text, base);
            if (!planned) return Status::failure(planned.error());
            made = std::move(*planned);
            // The rewritten playlist is written before plan.json. A stored plan therefore implies
            // its playlist was written.
            if (auto ok = files_.replace(dir / file, made.playlist); !ok) return ok;
        }
        if (auto ok = files_.replace(dir / "plan.json", planJson(made, file).dump()); !ok) return ok;
        plan = std::pair{file, made.parts};
    }
    const auto& parts = plan->second;
    {
        std::unique_lock lock(mutex_);
        entries_.at(id).file = plan->first;
    }

    // Parts already on disk are skipped and counted, so a resumed download starts with its earlier
    // bytes and share.
    std::set<std::string> present;
    std::uint64_t bytes = 0;
    {
        std::map<std::string, std::uint64_t> sizes;
        for (auto& [file, size] : files_.files(dir)) sizes[file] = size;
        for (const auto& p : parts)
            if (auto it = sizes.find(p.file); it != sizes.end()) present.insert(p.file), bytes += it->second;
    }

    auto lastEvent = Clock::now();
    std::uint64_t bytesAtEvent = bytes;
    std::uint64_t sinceSpaceCheck = 0;
    std::size_t done = present.size();
    auto publish = [&](bool force) {
        auto now = Clock::now();
        if (!force && now - lastEvent < options_.progressEvery) return;
        std::unique_lock lock(mutex_);
        auto& e = entries_.at(id);
        const double seconds = std::chrono::duration<double>(now - lastEvent).count();
        // Speed is the bytes since the last event divided by the time since it: 1,000,000 bytes in
        // 0.25 s gives 4,000,000 bytes per second.
        if (seconds > 0) e.speed = static_cast<double>(bytes - bytesAtEvent) / seconds;
        e.bytes = bytes;
        e.share = static_cast<double>(done) / static_cast<double>(parts.size());
        lastEvent = now;
        bytesAtEvent = bytes;
        notifyLocked(e);
    };
    publish(true);

    for (const auto& part : parts) {
        if (present.count(part.file)) continue;
        const auto partial = dir / (part.file + ".part");
        auto sink = files_.create(partial);
        if (!sink) return Status::failure(sink.error());
        std::uint64_t written = 0;
        auto ok = session.fetch(part.url, part.offset, part.length, [&](std::string_view piece) -> Status {
            {
                std::unique_lock lock(mutex_);
                // Checked on every piece, so a pause or remove stops the fetch on its next piece
                // even if cancel has not yet ended it.
                if (entries_.at(id).stop != Stop::None) return Status::failure(kStopped);
            }
            if (auto w = (*sink)->write(piece); !w) return w;
            written += piece.size();
            bytes += piece.size();
            sinceSpaceCheck += piece.size();
            // Free space is checked every 4 MiB written, not on every piece.
            if (sinceSpaceCheck >= kSpaceCheckEvery) {
                sinceSpaceCheck = 0;
                if (auto space = spaceLeft(dir); !space) return space;
            }
            publish(false);
            return success();
        });
        if (ok) ok = (*sink)->finish();
        // For a ranged part, a shorter body than the requested length is a failure, not a whole
        // part.
        if (ok && part.length && written != *part.length) ok = Status::failure("Сервер прислал не весь диапазон");
        // Only after the rename does a part count as present on the next run. A failure removes
        // the ".part" file and takes its bytes back out of the total.
        if (ok) ok = files_.rename(partial, dir / part.file);
        if (!ok) {
            bytes -= written;
            files_.removeFile(partial);
            return ok;
        }
        ++done;
        publish(false);
    }
    publish(true);
    // Written last, so its presence means every part was fetched and renamed.
    return files_.replace(dir / "complete", json{{"bytes", bytes}, {"files", parts.size()}}.dump());
}

}  // namespace velmora
