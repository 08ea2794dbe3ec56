// Sample media, generated locally with ffmpeg and cached in a folder:
// HLS streams (360p, 720p, 1080p; H.264/AAC) with a running clock and the
// episode number burnt in, one MP4, posters, stills, avatars and banners; and
// one 720p stream in fragmented MP4 and one encrypted with AES-128, which a
// test control puts in place of a title's own 720p uploads.
#include "media.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sample.hpp"

namespace velmora {

namespace {

// Bump when the layout or content changes, so cached folders are made again.
constexpr const char* kMarker = ".velmora-media-v1";
// The streams in other containers and with encryption, made on their own so
// a folder of the main set is not made again for them.
constexpr const char* kOtherFormsMarker = ".velmora-media-forms-v1";
constexpr int kStreams = kSampleStreams;
constexpr int kSeconds = 60;       // length of every sample episode
constexpr int kFps = 5;
constexpr int kTitles = 44;

const char* fontFile() {
  static const char* candidates[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                     "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
                                     "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"};
  for (const char* f : candidates)
    if (g_file_test(f, G_FILE_TEST_EXISTS)) return f;
  return nullptr;
}

struct Job {
  std::string label;
  std::vector<std::string> argv;
};

// Runs the jobs, at most `parallel` at a time. False when any of them fails.
bool runJobs(const std::vector<Job>& jobs, int parallel) {
  size_t next = 0;
  int running = 0;
  bool ok = true;
  std::vector<std::pair<GPid, std::string>> live;
  while (next < jobs.size() || running > 0) {
    while (running < parallel && next < jobs.size() && ok) {
      const Job& j = jobs[next++];
      std::vector<char*> argv;
      for (const auto& a : j.argv) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      GPid pid = 0;
      GError* err = nullptr;
      if (!g_spawn_async(nullptr, argv.data(), nullptr,
                         static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                  G_SPAWN_STDOUT_TO_DEV_NULL),
                         nullptr, nullptr, &pid, &err)) {
        std::cerr << "[media] cannot start ffmpeg: " << (err ? err->message : "?") << std::endl;
        g_clear_error(&err);
        ok = false;
        break;
      }
      live.emplace_back(pid, j.label);
      ++running;
    }
    if (running == 0) break;
    int status = 0;
    pid_t done = waitpid(-1, &status, 0);
    if (done < 0) break;
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->first == done) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::cerr << "[media] failed: " << it->second << std::endl;
          ok = false;
        }
        live.erase(it);
        --running;
        break;
      }
    }
  }
  return ok;
}

std::vector<std::string> base() { return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"}; }

// drawtext options: text escaped for the filter graph.
std::string text(const std::string& t, const char* font, int size, const char* color, const std::string& x,
                 const std::string& y) {
  return std::string("drawtext=fontfile=") + font + ":text='" + t + "':fontsize=" + std::to_string(size) +
         ":fontcolor=" + color + ":x=" + x + ":y=" + y;
}

Job streamJob(const std::string& dir, int k, int height, const char* font) {
  int width = height * 16 / 9;
  const char* bitrate = height >= 1080 ? "900k" : height >= 720 ? "500k" : "200k";
  std::string out = dir + "/hls/e" + std::to_string(k);
  int fs = height / 9;
  std::string vf = text("Серия " + std::to_string(k), font, fs, "white", "w*0.06", "h*0.08") + "," +
                   text("%{pts\\:hms}", font, fs * 3 / 2, "yellow", "(w-tw)/2", "(h-th)/2") + "," +
                   text(std::to_string(height) + "p", font, fs / 2, "white", "w-tw-w*0.04", "h-th-h*0.06");
  // Each episode has its own hue, so stills and frames differ at a glance.
  const char* colors[] = {"0x1d3557", "0x5b2333", "0x2d6a4f", "0x6a4c93"};
  auto a = base();
  std::vector<std::string> rest = {
      "-f", "lavfi", "-i",
      std::string("color=c=") + colors[(k - 1) % 4] + ":s=" + std::to_string(width) + "x" + std::to_string(height) +
          ":r=" + std::to_string(kFps) + ":d=" + std::to_string(kSeconds),
      "-i", dir + "/audio.m4a", "-vf", vf,
      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage", "-profile:v", "main", "-pix_fmt", "yuv420p",
      "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", "2M", "-g", std::to_string(kFps * 4), "-keyint_min",
      std::to_string(kFps * 4), "-sc_threshold", "0", "-c:a", "copy",
      "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", "-hls_segment_filename",
      out + "/" + std::to_string(height) + "_%03d.ts", out + "/" + std::to_string(height) + ".m3u8"};
  a.insert(a.end(), rest.begin(), rest.end());
  return {"episode " + std::to_string(k) + " " + std::to_string(height) + "p", a};
}

Job mp4Job(const std::string& dir, const char* font) {
  std::string vf = text("MP4", font, 80, "white", "w*0.06", "h*0.08") + "," +
                   text("%{pts\\:hms}", font, 120, "yellow", "(w-tw)/2", "(h-th)/2");
  auto a = base();
  std::vector<std::string> rest = {
      "-f", "lavfi", "-i", "color=c=0x264653:s=1280x720:r=" + std::to_string(kFps) + ":d=" + std::to_string(kSeconds),
      "-i", dir + "/audio.m4a", "-vf", vf, "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage",
      "-pix_fmt", "yuv420p", "-b:v", "500k", "-g", std::to_string(kFps * 2), "-c:a", "copy",
      "-movflags", "+faststart", dir + "/mp4/sample.mp4"};
  a.insert(a.end(), rest.begin(), rest.end());
  return {"mp4", a};
}

void mkdirs(const std::string& p) { g_mkdir_with_parents(p.c_str(), 0755); }

// Episode 1's 720p stream in another form: "fmp4" (fragmented MP4 segments
// behind an init segment) or "aes" (MPEG-TS segments encrypted with AES-128,
// the key beside them). Its own hue and label tell it apart on screen.
Job otherFormJob(const std::string& dir, const std::string& form, const char* font) {
  std::string out = dir + "/hls/" + form;
  std::string vf = text(form == "aes" ? "AES-128" : "fMP4", font, 80, "white", "w*0.06", "h*0.08") + "," +
                   text("%{pts\\:hms}", font, 120, "yellow", "(w-tw)/2", "(h-th)/2");
  auto a = base();
  std::vector<std::string> rest = {
      "-f", "lavfi", "-i", "color=c=0x7f5539:s=1280x720:r=" + std::to_string(kFps) + ":d=" + std::to_string(kSeconds),
      "-i", dir + "/audio.m4a", "-vf", vf, "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage",
      "-profile:v", "main", "-pix_fmt", "yuv420p", "-b:v", "500k", "-maxrate", "500k", "-bufsize", "2M", "-g",
      std::to_string(kFps * 4), "-keyint_min", std::to_string(kFps * 4), "-sc_threshold", "0", "-c:a", "copy",
      "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod"};
  if (form == "fmp4") {
    for (const char* o : {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"}) rest.push_back(o);
    rest.push_back("-hls_segment_filename");
    rest.push_back(out + "/720_%03d.m4s");
  } else {
    rest.push_back("-hls_key_info_file");
    rest.push_back(out + "/key.info");
    rest.push_back("-hls_segment_filename");
    rest.push_back(out + "/720_%03d.ts");
  }
  rest.push_back(out + "/720.m3u8");
  a.insert(a.end(), rest.begin(), rest.end());
  return {"720p " + form, a};
}

// The other forms of a folder whose main set is made.
int makeOtherForms(const std::string& dir, const char* font) {
  std::string marker = dir + "/" + kOtherFormsMarker;
  if (g_file_test(marker.c_str(), G_FILE_TEST_EXISTS)) return 0;
  for (const char* form : {"fmp4", "aes"}) mkdirs(dir + "/hls/" + form);
  // The key (random, made once with the folder) and ffmpeg's note of it: the
  // address the playlist names, relative to it, and the file to read.
  guint8 key[16];
  for (auto& b : key) b = static_cast<guint8>(g_random_int_range(0, 256));
  std::string aes = dir + "/hls/aes";
  if (!g_file_set_contents((aes + "/key.bin").c_str(), reinterpret_cast<const char*>(key), sizeof key, nullptr) ||
      !g_file_set_contents((aes + "/key.info").c_str(), ("key.bin\n" + aes + "/key.bin\n").c_str(), -1, nullptr)) {
    std::cerr << "[media] cannot write the key of the encrypted stream" << std::endl;
    return 1;
  }
  if (!runJobs({otherFormJob(dir, "fmp4", font), otherFormJob(dir, "aes", font)}, 2)) {
    std::cerr << "[media] the other stream forms failed; nothing cached" << std::endl;
    return 1;
  }
  g_remove((aes + "/key.info").c_str());
  g_file_set_contents(marker.c_str(), "ok\n", -1, nullptr);
  return 0;
}

// A run of numbered pictures: frame n has its own hue and shows its number.
Job picturesJob(const std::string& pattern, int count, int w, int h, const char* color, const char* font,
                const std::string& label) {
  int fs = std::min(w, h) / 4;
  std::string vf = "hue=h=n*47:s=1.3," +
                   text("%{eif\\:n+1\\:d}", font, fs, "white", "(w-tw)/2", "(h-th)/2") + "," +
                   text("velmora", font, fs / 3, "white@0.8", "(w-tw)/2", "h-th-h*0.08");
  auto a = base();
  std::vector<std::string> rest = {"-f", "lavfi", "-i",
                                   std::string("color=c=") + color + ":s=" + std::to_string(w) + "x" +
                                       std::to_string(h) + ":r=1",
                                   "-frames:v", std::to_string(count), "-vf", vf, "-q:v", "4", "-start_number", "1",
                                   pattern};
  a.insert(a.end(), rest.begin(), rest.end());
  return {label, a};
}

}  // namespace

int makeMedia(const std::string& dir) {
  std::string marker = dir + "/" + kMarker;
  const char* font = fontFile();
  if (g_file_test(marker.c_str(), G_FILE_TEST_EXISTS) && font) {
    if (makeOtherForms(dir, font) != 0) return 1;
    std::cerr << "[media] " << dir << " is up to date" << std::endl;
    return 0;
  }
  if (!font) {
    std::cerr << "[media] no DejaVu font found (install fonts-dejavu-core)" << std::endl;
    return 1;
  }
  gchar* ffmpeg = g_find_program_in_path("ffmpeg");
  if (!ffmpeg) {
    std::cerr << "[media] ffmpeg not found (install ffmpeg)" << std::endl;
    return 1;
  }
  g_free(ffmpeg);

  gint64 t0 = g_get_monotonic_time();
  for (int k = 1; k <= kStreams; ++k) mkdirs(dir + "/hls/e" + std::to_string(k));
  for (const char* sub : {"/mp4", "/posters/v", "/posters/h", "/stills", "/avatars", "/banners"}) mkdirs(dir + sub);

  const auto& users = sampleUsers();
  const int people = static_cast<int>(users.size()) + 1;  // + the default picture
  std::vector<Job> jobs;
  // The slowest first, so two cores stay busy to the end.
  for (int k = 1; k <= kStreams; ++k) jobs.push_back(streamJob(dir, k, 1080, font));
  for (int k = 1; k <= kStreams; ++k) jobs.push_back(streamJob(dir, k, 720, font));
  jobs.push_back(mp4Job(dir, font));
  for (int k = 1; k <= kStreams; ++k) jobs.push_back(streamJob(dir, k, 360, font));
  jobs.push_back(picturesJob(dir + "/posters/v/%d.jpg", kTitles, 300, 424, "0x8f3a5f", font, "vertical posters"));
  jobs.push_back(picturesJob(dir + "/posters/h/%d.jpg", kTitles, 640, 360, "0x3a5f8f", font, "horizontal posters"));
  jobs.push_back(picturesJob(dir + "/stills/s%d.jpg", kStreams, 640, 360, "0x1d3557", font, "stills"));
  jobs.push_back(picturesJob(dir + "/avatars/a%d.jpg", people, 250, 250, "0x2a9d8f", font, "avatars"));
  jobs.push_back(picturesJob(dir + "/banners/b%d.jpg", people, 1200, 300, "0xe76f51", font, "banners"));

  // One sound track, encoded once and copied into every stream.
  Job audio{"audio", base()};
  for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-af", "volume=0.2",
                        "-ac", "2", "-c:a", "aac", "-b:a", "64k"})
    audio.argv.push_back(a);
  audio.argv.push_back(dir + "/audio.m4a");
  if (!runJobs({audio}, 1) || !runJobs(jobs, 2)) {
    std::cerr << "[media] generation failed; nothing cached" << std::endl;
    return 1;
  }
  auto move = [&](const std::string& from, const std::string& to) {
    if (g_rename(from.c_str(), to.c_str()) != 0) std::cerr << "[media] cannot rename " << from << std::endl;
  };
  for (int k = 1; k <= kStreams; ++k)
    move(dir + "/stills/s" + std::to_string(k) + ".jpg", dir + "/stills/e" + std::to_string(k) + ".jpg");
  for (size_t i = 0; i < users.size(); ++i) {
    move(dir + "/avatars/a" + std::to_string(i + 1) + ".jpg", dir + "/avatars/" + users[i].username + ".jpg");
    move(dir + "/banners/b" + std::to_string(i + 1) + ".jpg", dir + "/banners/" + users[i].username + ".jpg");
  }
  move(dir + "/avatars/a" + std::to_string(people) + ".jpg", dir + "/avatars/default.jpg");
  move(dir + "/banners/b" + std::to_string(people) + ".jpg", dir + "/banners/default.jpg");

  g_file_set_contents(marker.c_str(), "ok\n", -1, nullptr);
  if (makeOtherForms(dir, font) != 0) return 1;
  std::cerr << "[media] made in " << dir << " in " << (g_get_monotonic_time() - t0) / 1000 << " ms" << std::endl;
  return 0;
}

}  // namespace velmora
