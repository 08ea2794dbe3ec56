// The sample content: titles, episodes, translations, uploads, skips, users,
// friendships, requests, saves and presence. Deterministic, so tests can rely on it.
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "sample.hpp"
#include "util.hpp"

namespace velmora {

namespace {

// One row of the title table: its position fixes the title id, and episodes is both the number of
// episode rows seeded and the stored episodes_total.
struct TitleSeed {
  const char* russian;  // nullptr: the title has no Russian name
  const char* english;
  const char* kind;
  const char* status;
  int episodes;
};

// 44 titles. Ids are their position + 1.
const TitleSeed kTitles[] = {
    {"Клинок рассвета", "Blade of Dawn", "tv", "ongoing", 24},
    {"Девять хвостов луны", "Nine Tails of the Moon", "tv", "ongoing", 24},
    {"Академия звёздных магов", "Star Mage Academy", "tv", "released", 24},
    {"Последний поезд в Эдо", "Last Train to Edo", "tv", "released", 12},
    {"Сад механических кукол", "Garden of Clockwork Dolls", "tv", "ongoing", 12},
    {"Охотники за туманом", "Mist Hunters", "tv", "ongoing", 13},
    {"Песнь ледяного дракона", "Song of the Ice Dragon", "tv", "released", 12},
    {"Кафе «Белый кролик»", "White Rabbit Cafe", "tv", "ongoing", 6},
    {"Хроники летающего острова", "Floating Island Chronicles", "tv", "released", 24},
    {"Тень самурая", "Shadow of the Samurai", "tv", "ongoing", 12},
    {"Небесная почта", "Sky Mail", "tv", "released", 12},
    {"Повелитель бурь", "Lord of Storms", "tv", "ongoing", 24},
    {"Моя соседка — ведьма", "My Neighbour Is a Witch", "tv", "released", 12},
    {"Код: Сакура", "Code: Sakura", "tv", "ongoing", 12},
    {"Город без ночи", "City Without Night", "tv", "released", 6},
    {"Пилоты лазурного неба", "Azure Sky Pilots", "tv", "ongoing", 12},
    {"Школьный клуб призраков", "School Ghost Club", "tv", "released", 12},
    {"Алхимик из переулка", "Alley Alchemist", "tv", "ongoing", 12},
    {"Стальной феникс", "Steel Phoenix", "tv", "released", 24},
    {"Дневник путешественника во времени", "Time Traveller's Diary", "tv", "released", 12},
    {"Лисья свадьба", "Fox Wedding", "tv", "ongoing", 12},
    {"Кузнец и принцесса", "The Smith and the Princess", "tv", "released", 12},
    {"Красная луна над Киото", "Red Moon over Kyoto", "tv", "ongoing", 12},
    {"Звёздная гавань", "Star Harbour", "tv", "released", 24},
    {"Маленький повар большого замка", "Little Cook of the Big Castle", "tv", "ongoing", 12},
    {"Шёпот морских глубин", "Whisper of the Deep Sea", "tv", "released", 12},
    {"Вечный турнир", "Eternal Tournament", "tv", "ongoing", 24},
    {"Пятый сезон дождей", "Fifth Rainy Season", "tv", "released", 12},
    {"Демоны с улицы Сибуя", "Demons of Shibuya Street", "tv", "ongoing", 12},
    {"Последний страж библиотеки", "Last Guardian of the Library", "tv", "released", 12},
    {"Ветер над рисовыми полями", "Wind over the Rice Fields", "tv", "released", 6},
    {"Механический самурай: Фильм", "Mechanical Samurai: The Movie", "movie", "released", 1},
    {"Цветок вишни в снегу", "Cherry Blossom in the Snow", "movie", "released", 1},
    {"Белый шум", "White Noise", "ova", "released", 1},
    {"Легенда о девяти мечах", "Legend of the Nine Swords", "tv", "ongoing", 12},
    {"Тайна старого маяка", "Secret of the Old Lighthouse", "tv", "released", 12},
    {"Полночный экспресс", "Midnight Express", "tv", "anons", 12},
    {"Кошки & Драконы", "Cats & Dragons", "tv", "ongoing", 12},
    {"Сердце голема #2", "Heart of the Golem #2", "tv", "released", 12},
    {"Кто зажёг звёзды?", "Who Lit the Stars?", "tv", "ongoing", 12},
    {"Запретный архив", "The Forbidden Archive", "tv", "released", 12},
    {"Закрытый показ", "Private Screening", "tv", "released", 3},
    {"Ледяная принцесса", "Ice Princess", "tv", "released", 12},
    {nullptr, "Untitled Project", "ona", "anons", 3},
};

// Twelve genres; a genre's id is its index + 1, chosen per title from its id.
const char* kGenres[] = {"Экшен", "Фэнтези", "Комедия", "Драма", "Романтика", "Приключения",
                         "Повседневность", "Мистика", "Фантастика", "Спорт", "Детектив", "Меха"};

// Picked by id % 11, so the ratings repeat every eleven titles.
const char* kRatings[] = {"pg_13", "r", "pg", "none", "r_plus", "pg_13", "rx", "g", "r", "pg_13", "none"};

// Picked by id % 6, so the seasons repeat every six titles.
const char* kSeasons[] = {"winter_2024", "spring_2024", "summer_2023", "fall_2023", "fall_2024", "spring"};

// A null title marks the team whose name is taken from secondaryTeam_ instead, through teamTitle
// in seed.
struct TranslationSeed {
  const char* title;
  const char* note;
};

// Ids are their position + 1. The fifth is the team of the secondary source:
// its title comes from the source's identifier (see --secondary-source).
const TranslationSeed kTranslations[] = {
    {"AniDUB", "voice"},         {"Studio Band", "voice"},    {"Субтитры", "subtitles"},
    {"J&N Union", "voice"},      {nullptr, "voice"},          {"SHIZA Project", "voice"},
    {"Crunchyroll", "voice"},    {"AnimeVost", "voice"},      {"Persona99", "voice"},
};
// These ids are kTranslations positions + 1. Tables that refer to a team by id use them directly,
// while skips, saves and presence hold the team's title text, which is why the fifth has to be
// renamed there too.
constexpr int kAniDub = 1, kStudioBand = 2, kSubs = 3, kJn = 4, kSecondary = 5, kShiza = 6, kCrunchy = 7,
              kVost = 8, kPersona = 9;

// Built from the id and the Russian name alone, so every run gives the same text: the hero is
// chosen by id % 8 and the closing sentence by id % 4.
std::string descriptionFor(int id, const std::string& name) {
  // An empty string is stored for this title, not NULL.
  if (id == 43) return "";  // "Нет описания"
  static const char* heroes[] = {"Хару", "Юки", "Рэн", "Аой", "Мио", "Сора", "Кайто", "Нацуми"};
  // id % 8 is always 0..7, one of the eight names.
  std::string hero = heroes[id % 8];
  std::string d = "[[" + hero + "]] живёт обычной жизнью, пока однажды всё не меняется. ";
  // The sentences mix bracket tags ([b], [i], [character=12], [spoiler]) with bracketed text that
  // is no tag and a trailing ":-]". Title 44 has no Russian name and 44 % 4 is 0, so its
  // description takes case 0 with empty quotes.
  switch (id % 4) {
    case 0: d += "История «" + name + "» о дружбе, [b]долге[/b] и цене выбора."; break;
    case 1: d += "Впереди — [i]опасное путешествие[/i], новые друзья и старые враги."; break;
    case 2: d += "[character=12]Наставник[/character] учит героя: сила без цели [пуста]."; break;
    default: d += "Смешная и трогательная история [spoiler]с неожиданным финалом[/spoiler]. Рейтинг [18+] :-]"; break;
  }
  return d;
}

}  // namespace

// Only ASCII a–z at the start and right after each '.' is raised to upper case; other characters,
// non-ASCII bytes and letters already in upper case stay as they are, e.g. "ab.c1" gives "Ab.C1".
std::string secondaryTeamTitle(const std::string& identifier) {
  std::string t = identifier;
  bool start = true;
  for (char& c : t) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // start is set after the character is handled, so it applies to the next one; a '.' is not a
    // letter and is never changed itself.
    start = c == '.';
  }
  return t;
}

// Built once in a function-local static, which C++ initialises only once even with several
// threads; the order of the add calls fixes every user id.
const std::vector<SampleUser>& sampleUsers() {
  static const std::vector<SampleUser> users = [] {
    std::vector<SampleUser> u;
    auto add = [&](const std::string& name, int level) {
      char id[40];
      // The id's last twelve digits are the 1-based position with leading zeros: demo ends in 1,
      // friend1 in 2, friend12 in 13, and nobody, the 21st, in 21.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", static_cast<int>(u.size() + 1));
      u.push_back({id, name, name + "@velmora.test", level});
    };
    add("demo", 42);
    // friendN gets level 3 × N, so friend12 is level 36.
    for (int i = 1; i <= 12; ++i) add("friend" + std::to_string(i), 3 * i);
    for (const char* n : {"aoi", "haru", "yuki", "ren", "mio", "sora", "kaito", "nobody"}) add(n, 7);
    return u;
  }();
  return users;
}

// A linear search; the returned reference points into the static list and stays valid for the life
// of the program.
const std::string& sampleUserId(const std::string& username) {
  for (const auto& u : sampleUsers())
    if (u.username == username) return u.id;
  // An unknown name throws, and in seed nothing catches it, so the seeding fails at that point.
  throw DbError("no sample user " + username);
}

// Brings the stored title of the fifth translation in line with secondaryTeam_, then carries the
// new title into the tables that hold the team's name as text.
void Db::renameSecondaryTeam() {
  auto q = prepare("SELECT title FROM translations WHERE id = ?");
  q.bind(1, kSecondary);
  // No such row, e.g. a database not yet seeded, means there is nothing to rename.
  if (!q.step()) return;
  const std::string old = q.text(0);
  // The title is already current, so nothing is written.
  if (old == secondaryTeam_) return;
  {
    // Another team already carries that name: it is the secondary source's team then.
    auto taken = prepare("SELECT 1 FROM translations WHERE id <> ? AND casefold(title) = casefold(?)");
    // The casefold SQL function on both sides makes the test ignore letter case, and the fifth row
    // itself is left out. If any other team already has that name, the fifth keeps its old title.
    taken.bind(1, kSecondary).bind(2, secondaryTeam_);
    if (taken.step()) return;
  }
  // The translations row is changed first. The three tables are then rewritten only where they
  // hold exactly the old title, so text that belongs to other teams is left alone.
  prepare("UPDATE translations SET title = ? WHERE id = ?").bind(1, secondaryTeam_).bind(2, kSecondary).run();
  for (const char* table : {"skips", "saves", "presence"})
    prepare(std::string("UPDATE ") + table + " SET translation = ? WHERE translation = ?")
        .bind(1, secondaryTeam_)
        .bind(2, old)
        .run();
}

// Fills a freshly migrated database with the sample content. Translations, titles and episodes get
// explicit ids, and every timestamp is derived from one now value, so the relative order of saves,
// requests and friendships is the same on every run.
void Db::seed(const std::string& demoPasswordHash) {
  const int64_t now = nowSeconds();
  // tr is 1-based, hence the tr - 1 index; the fifth team's name comes from secondaryTeam_.
  auto teamTitle = [&](int tr) -> std::string {
    return tr == kSecondary ? secondaryTeam_ : kTranslations[tr - 1].title;
  };

  // Users: upsert, so that ids (and with them any kept sessions) survive a reset.
  for (const auto& u : sampleUsers()) {
    // created_at is thirty days back, and it is left out of the update list, so a kept user keeps
    // its first date. The upsert also clears uploaded avatar and banner files.
    prepare(
        "INSERT INTO users (id, username, email, password_hash, level, created_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET username = excluded.username, email = excluded.email, "
        "password_hash = excluded.password_hash, level = excluded.level, avatar_file = NULL, banner_file = NULL")
        .bind(1, u.id)
        .bind(2, u.username)
        .bind(3, u.email)
        .bind(4, demoPasswordHash)
        .bind(5, u.level)
        .bind(6, now - 86400 * 30)
        .run();
  }

  // Translation ids 1..9 follow the table positions, matching the k… constants.
  for (int i = 0; i < static_cast<int>(std::size(kTranslations)); ++i) {
    prepare("INSERT INTO translations (id, title, note) VALUES (?, ?, ?)")
        .bind(1, i + 1)
        .bind(2, teamTitle(i + 1))
        .bind(3, kTranslations[i].note)
        .run();
  }

  // Runs across all titles, so episode ids are consecutive in title order: title 1's 24 episodes
  // take 1..24 and title 2's take 25..48.
  int episodeId = 0;
  for (int i = 0; i < static_cast<int>(std::size(kTitles)); ++i) {
    const TitleSeed& t = kTitles[i];
    const int id = i + 1;
    nlohmann::json genres = nlohmann::json::array();
    // 1 + id % 3 gives one to three genres, at indexes (id + 5g) % 12: title 5 gets indexes 5, 10
    // and 3, stored as genre ids 6, 11 and 4.
    for (int g = 0; g < 1 + id % 3; ++g) {
      int gi = (id + g * 5) % static_cast<int>(std::size(kGenres));
      genres.push_back({{"id", gi + 1}, {"name", kGenres[gi]}});
    }
    // Scores: a spread from 0 (no score) to 9.6; every third title is a 9+.
    double score = id % 11 == 0 ? 0.0 : (id % 3 == 0 ? 9.0 + (id % 7) * 0.1 : 5.5 + (id % 17) * 0.2);
    // Worked scores: title 11 gets 0, title 6 gets 9.0 + 6 × 0.1 = 9.6, title 3 gets 9.3, title 16
    // gets 5.5 + 16 × 0.2 = 8.7.
    if (score > 9.9) score = 9.9;
    // UHD for titles 1, 5, 9, 13… (id % 4 == 1) plus title 2.
    bool uhd = id % 4 == 1 || id == 2;
    // In rotation: titles 1–16 and every multiple of 5 after them.
    bool inRotate = id <= 16 || id % 5 == 0;
    // The empty string is used only by descriptionFor; the russian column itself gets NULL through
    // the optional bound just below.
    std::string russian = t.russian ? t.russian : "";
    // Multiples of 5 have no horizontal picture, title 41 is banned and title 42 needs sign-in;
    // the japanese value is a fixed prefix plus the id.
    prepare(
        "INSERT INTO titles (id, russian, english, japanese, has_horizontal, uhd, score, rating, description, genres, "
        "season, kind, status, in_rotate, banned, only_auth, episodes_total) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, t.russian ? std::optional<std::string>(russian) : std::nullopt)
        .bind(3, t.english)
        .bind(4, std::string("サンプル ") + std::to_string(id))
        .bind(5, id % 5 == 0 ? 0 : 1)
        .bind(6, uhd ? 1 : 0)
        .bind(7, score)
        .bind(8, kRatings[id % std::size(kRatings)])
        .bind(9, descriptionFor(id, russian))
        .bind(10, genres.dump())
        .bind(11, kSeasons[id % std::size(kSeasons)])
        .bind(12, t.kind)
        .bind(13, t.status)
        .bind(14, inRotate ? 1 : 0)
        .bind(15, id == 41 ? 1 : 0)
        .bind(16, id == 42 ? 1 : 0)
        .bind(17, t.episodes)
        .run();

    // Which translations the title has, in the service's order. Title 1 carries
    // every kind: on and off the preferred list, subtitles, the secondary team.
    std::vector<int> trs;
    // The vector's order becomes each episode's position order in episode_translations.
    switch (id) {
      case 1: trs = {kAniDub, kStudioBand, kSubs, kJn, kSecondary, kCrunchy}; break;
      case 2: trs = {kSecondary, kAniDub, kSubs}; break;
      case 3: trs = {kCrunchy, kAniDub}; break;
      default: {
        // Picked by id % 5: title 7 (remainder 2) gets two voice teams, title 10 (remainder 0) a
        // voice team and subtitles.
        int base = id % 5;
        if (base == 0) trs = {kShiza, kSubs};
        else if (base == 1) trs = {kAniDub, kVost, kSubs};
        else if (base == 2) trs = {kStudioBand, kPersona};
        else if (base == 3) trs = {kJn, kSecondary};
        else trs = {kVost, kAniDub, kSubs, kSecondary};
      }
    }

    // Season is 1 + (n - 1) / 12: episode 12 is season 1, episodes 13–24 are season 2.
    for (int n = 1; n <= t.episodes; ++n) {
      ++episodeId;
      prepare("INSERT INTO episodes (id, anime_id, number, season) VALUES (?, ?, ?, ?)")
          .bind(1, episodeId)
          .bind(2, id)
          .bind(3, n)
          .bind(4, 1 + (n - 1) / 12)
          .run();
      // pos counts only the rows actually inserted, so positions stay 0-based with no gap when a
      // translation is skipped.
      int pos = 0;
      for (int tr : trs) {
        // The last translation of long titles stops after episode 12: not every
        // episode has every translation.
        if (t.episodes > 12 && n > 12 && tr == trs.back() && trs.size() > 1) continue;
        // For a 24-episode title such as title 2 (list: secondary, first, subtitles), episodes
        // 13–24 get only the first two rows.
        prepare("INSERT INTO episode_translations (episode_id, translation_id, position) VALUES (?, ?, ?)")
            .bind(1, episodeId)
            .bind(2, tr)
            .bind(3, pos++)
            .run();
      }

      // Own uploads. kind/variant: variant is the stream height the media folder holds.
      auto upload = [&](int tr, int quality, const char* kind, int variant, const char* uploader, bool withTr = true) {
        // quality is the label stored for the upload, while variant must be a height the media
        // folder holds, so the 2160 and 1440 uploads play the 1080 stream; withTr false stores
        // with_translation 0.
        prepare(
            "INSERT INTO uploads (anime_id, number, translation_id, quality, kind, variant, uploader, "
            "with_translation) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, n)
            .bind(3, tr)
            .bind(4, quality)
            .bind(5, kind)
            .bind(6, variant)
            .bind(7, uploader)
            .bind(8, withTr ? 1 : 0)
            .run();
      };
      // Title 42 gets one sign-in-only upload per episode; continue moves on to its next episode
      // and skips the general uploads below.
      if (id == 42) {
        upload(trs[0], 1080, "only_auth", 1080, "velmora");
        continue;
      }
      // Title 1 covers every case: three heights for one team, two labels above 1080 for another,
      // an mp4 without translation, and the secondary team at 576.
      if (id == 1) {
        upload(kAniDub, 1080, "hls", 1080, "velmora");
        upload(kAniDub, 720, "hls", 720, "velmora");
        upload(kAniDub, 360, "hls", 360, "velmora");
        upload(kStudioBand, 2160, "hls", 1080, "friend2");
        upload(kStudioBand, 1440, "hls", 1080, "friend2");
        upload(kJn, 480, "mp4", 720, "friend5", false);
        upload(kSecondary, 576, "hls", 720, "friend3");
        continue;
      }
      // Title 2 starts its list with the secondary team, so that team also carries its
      // first-quality slot.
      if (id == 2) {
        upload(kSecondary, 576, "hls", 720, "friend3");
        upload(kAniDub, 480, "hls", 360, "velmora");
        continue;
      }
      // Everyone else: the first translation fully, the second at 576 only;
      // the rest has no own upload (outside sources only).
      if (id % 7 != 0) {
        upload(trs[0], 1080, "hls", 1080, "velmora");
        upload(trs[0], 720, "hls", 720, "velmora");
        upload(trs[0], 360, "hls", 360, "velmora");
        if (trs.size() > 1) upload(trs[1], 576, "hls", 720, "friend1");
      }
    }

    // Skip moments on the first three episodes: a moderated opening for every
    // translation, an unmoderated ending for the first one.
    for (int n = 1; n <= std::min(3, t.episodes); ++n) {
      // k offsets each translation's opening by one second: the first runs 5–20 s, the second 6–21
      // s. The team is stored as title text, which renameSecondaryTeam later rewrites; titles with
      // a single episode get skips on that one only.
      for (size_t k = 0; k < trs.size(); ++k) {
        prepare(
            "INSERT INTO skips (anime_id, number, translation, start_s, end_s, moment_type, moderated) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, n)
            .bind(3, teamTitle(trs[k]))
            .bind(4, 5.0 + static_cast<double>(k))
            .bind(5, 20.0 + static_cast<double>(k))
            .bind(6, "Опенинг")
            .bind(7, 1)
            .run();
      }
      // The unmoderated ending, 45–55 s, exists only for the first translation of each episode.
      prepare(
          "INSERT INTO skips (anime_id, number, translation, start_s, end_s, moment_type, moderated) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)")
          .bind(1, id)
          .bind(2, n)
          .bind(3, teamTitle(trs[0]))
          .bind(4, 45.0)
          .bind(5, 55.0)
          .bind(6, "Эндинг")
          .bind(7, 0)
          .run();
    }
  }

  // Friendships: demo has friend1..friend12 (three pages of five); friend1 and friend2 are friends too.
  auto befriend = [&](const std::string& a, const std::string& b, int order) {
    // Each friendship is stored as two directed rows with the same created_at, now minus a day
    // plus order, so order decides which friend is older.
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      prepare("INSERT INTO friendships (user_id, friend_id, created_at) VALUES (?, ?, ?)")
          .bind(1, sampleUserId(x))
          .bind(2, sampleUserId(y))
          .bind(3, static_cast<double>(now - 86400 + order))
          .run();
    }
  };
  // order 1..12 makes friend1 the oldest of demo's friends and friend12 the newest.
  for (int i = 1; i <= 12; ++i) befriend("demo", "friend" + std::to_string(i), i);
  // Order 20 makes this pair newer than all of demo's friendships.
  befriend("friend1", "friend2", 20);

  // Requests: six users asked demo (one more than the first page shows); demo asked kaito.
  int order = 0;
  // order rises with every call, so each request is one second newer than the last: aoi to demo is
  // now - 3600, sora to demo is now - 3595, demo to kaito is now - 3594.
  auto request = [&](const std::string& from, const std::string& to) {
    prepare("INSERT INTO friend_requests (sender_id, receiver_id, created_at) VALUES (?, ?, ?)")
        .bind(1, sampleUserId(from))
        .bind(2, sampleUserId(to))
        .bind(3, static_cast<double>(now - 3600 + order++))
        .run();
  };
  for (const char* n : {"aoi", "haru", "yuki", "ren", "mio", "sora"}) request(n, "demo");
  request("demo", "kaito");
  // A request between two users who are not demo.
  request("aoi", "friend1");

  // Saves: demo watched three titles; the library lists them newest first.
  auto save = [&](const std::string& user, int anime, int number, const char* tr, int time, int ago) {
    // Every save has a duration of 60, and updated_at is now minus ago.
    prepare(
        "INSERT INTO saves (user_id, anime_id, number, translation, time, duration, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, sampleUserId(user))
        .bind(2, anime)
        .bind(3, number)
        .bind(4, tr)
        .bind(5, time)
        .bind(6, 60)
        .bind(7, static_cast<double>(now - ago))
        .run();
  };
  // By ago, the newest is title 3 episode 3 (3600 s), then title 7 (5000), title 3 episode 2
  // (7200) and title 12 (9000).
  save("demo", 3, 2, "AniDUB", 20, 7200);
  save("demo", 3, 3, "AniDUB", 34, 3600);
  save("demo", 7, 1, "AnimeVost", 12, 5000);
  save("demo", 12, 5, "Субтитры", 50, 9000);
  save("friend1", 1, 3, "AniDUB", 30, 100);

  // Presence: friend1 and friend2 are watching right now (kept fresh by the
  // service while it runs), friend3 was seen an hour ago.
  auto presence = [&](const std::string& user, int anime, int episode, const char* tr, int time, int64_t at,
                      bool live) {
    prepare(
        "INSERT INTO presence (user_id, anime_id, anime_title, episode, translation, time, agent, updated_at, live) "
        "SELECT ?, id, COALESCE(russian, '\?\?\?'), ?, ?, ?, 'Desktop App', ?, ? FROM titles WHERE id = ?")
        .bind(1, sampleUserId(user))
        .bind(2, episode)
        .bind(3, tr)
        .bind(4, time)
        .bind(5, at)
        .bind(6, live ? 1 : 0)
        .bind(7, anime)
        .run();
  };
  // Live rows get their updated_at moved to now every five seconds by the server's timer;
  // friend3's row is not live and keeps its hour-old time. 3725 s is 1 h 2 min 5 s into the
  // episode.
  presence("friend1", 1, 3, "AniDUB", 3725, now, true);
  presence("friend2", 5, 1, "Studio Band", 65, now, true);
  presence("friend3", 9, 7, "AniDUB", 600, now - 3600, false);
}

}  // namespace velmora
