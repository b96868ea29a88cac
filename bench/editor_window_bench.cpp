// The subtitle editor in the real window (run on demand, under a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/editor_window_bench).
// One project holds a 50-line, a 2,000-line (a film) and a 5,000-line
// document; they are opened in turn in one run and timed in the page from the
// action to the frame after it was painted: first render, a keystroke in a row,
// a merge (Ctrl+.), a scroll to the end of the list, and the search's next
// from the second line to the last but one (until that row is drawn in sight).
// The larger documents' figures are printed as ratios of the small one's.
// A second project holds a film as it comes: a 100-minute audio with its peaks
// and 2,000 lines, and a short clip; switching between the two media files
// (both ways) and into that project from the first are timed from the click
// to the frame after the editor shows the new lines and the waveform is drawn
// for the new file's length, as ratios of the small document's first render.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/webdriver.h"

namespace fs = std::filesystem;
using quorle::json::Json;
using quorle::testing::WebDriver;
namespace keys = quorle::testing::keys;
using namespace std::chrono_literals;

namespace {

constexpr int kRepeats = 7;
constexpr int kLarge = 5000, kFilm = 2000, kSmall = 50;
constexpr int kMovieSeconds = 100 * 60, kClipSeconds = 10, kClipLines = 5;
// The search's only two matches: the second line and the last but one.
const std::string kFar = "远方";

Json document(int lines) {
  Json segs = Json::array();
  for (int i = 0; i < lines; ++i) {
    double t = i * 2.0;
    segs.push_back({{"id", std::to_string(i + 1)}, {"start", t}, {"end", t + 2.0},
                    {"text", "第" + std::to_string(i + 1) + "行字幕 line " + std::to_string(i + 1) +
                                 (i == 1 || i == lines - 2 ? " " + kFar : "")},
                    {"words", Json::array({{{"word", "第"}, {"start", t}, {"end", t + 1}}})}});
  }
  return segs;
}

Json media(const std::string& name, int lines) {
  return {{"id", name}, {"path", "/media/" + name}, {"name", name}, {"type", "audio"},
          {"segments", document(lines)}, {"origin_segments", Json::array()}};
}

// A real audio file of `seconds` of silence and its peaks (100 a second, as
// the import writes them); the media entry with `lines` lines spread over it.
Json real_media(const fs::path& dir, const std::string& name, int seconds, int lines) {
  const fs::path audio = dir / "media" / name;
  fs::create_directories(audio.parent_path());
  quorle::testing::write_wav_16k(audio, std::vector<std::int16_t>(std::size_t(16000) * seconds, 0));
  Json peaks = Json::array();
  for (int i = 0; i < seconds * 100; ++i) peaks.push_back((i % 7) / 10.0);
  const fs::path peaks_file = audio.parent_path() / (name + ".peaks.json");
  std::ofstream(peaks_file) << quorle::json::dump(Json{{"data", peaks}});
  Json segs = Json::array();
  const double step = double(seconds) / lines;
  for (int i = 0; i < lines; ++i)
    segs.push_back({{"id", std::to_string(i + 1)}, {"start", i * step}, {"end", (i + 1) * step},
                    {"text", name + " 第" + std::to_string(i + 1) + "行"}});
  return {{"id", name}, {"path", audio.string()}, {"name", name}, {"type", "audio"}, {"duration", seconds},
          {"peaks_json_path", peaks_file.string()}, {"segments", segs}, {"origin_segments", Json::array()}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Installs the page's timer: a key press stamps the time, the second frame after it reads it.
const char* kInstallTimer = R"(
  if (!window.__benchTimer) {
    window.__benchTimer = true;
    window.addEventListener('keydown', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => { window.__lat = performance.now() - t0; }));
    }, true);
  }
  window.__lat = null;)";

// Each timed script starts its clock, acts, and hands the time to the frame
// after the one in which `ready` first holds to `done`.
#define UNTIL_PAINTED                                                                           \
  "const until = (t0, ready, done) => { const check = () => ready() ? "                         \
  "requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(check); " \
  "requestAnimationFrame(check); };"

const char* kOpen = UNTIL_PAINTED R"(
  const [index, count, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const t0 = performance.now();
  document.querySelectorAll('.media-item')[index].click();
  until(t0, () => document.querySelector('.editor-footer .count').textContent.startsWith('共 ' + count + ' 条') &&
                  !!document.querySelector('.subtitle-row'), done);)";

// Scrolls the list to its end (as the scroll bar dragged down does) until its last row is painted.
const char* kScrollToEnd = UNTIL_PAINTED R"(
  const [count, done] = [arguments[0], arguments[arguments.length - 1]];
  const list = document.querySelector('.editor .rows');
  const t0 = performance.now();
  list.scrollTop = list.scrollHeight;
  until(t0, () => !!list.querySelector('.subtitle-row[data-index="' + (count - 1) + '"]'), done);)";

// Types the search text as a field's input does and waits until its first match is drawn selected.
const char* kSearch = R"(
  const [text, done] = [arguments[0], arguments[arguments.length - 1]];
  const field = document.querySelector('.search-bar .search');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', {bubbles: true}));
  const check = () => document.querySelector('.subtitle-row.selected[data-index="1"]') ? done(true) : requestAnimationFrame(check);
  requestAnimationFrame(check);)";

// The search's next, until the row it selects is painted inside the list's box.
const char* kNext = UNTIL_PAINTED R"(
  const [target, done] = [arguments[0], arguments[arguments.length - 1]];
  const list = document.querySelector('.editor .rows');
  const t0 = performance.now();
  Array.from(document.querySelectorAll('.search-bar .matches button')).find(b => b.textContent === '下一个').click();
  until(t0, () => {
    const r = list.querySelector('.subtitle-row.selected[data-index="' + target + '"]');
    const a = r && r.getBoundingClientRect(), b = list.getBoundingClientRect();
    return !!a && a.top >= b.top && a.bottom <= b.bottom;
  }, done);)";

// Until the editor shows `count` lines and the waveform is loaded and drawn for `seconds` of audio
// (the strip as wide as the window for a short file, many times as wide for the film).
#define SWITCHED                                                                                         \
  "const switched = (count, seconds) => { "                                                          \
  "  const c = document.querySelector('.editor-footer .count'); "                                     \
  "  const host = document.querySelector('.waveform > div'); const root = host && host.shadowRoot; "   \
  "  if (!c || !c.textContent.startsWith('共 ' + count + ' 条') || !root || "                         \
  "      document.querySelector('.timeline-note')) return false; "                                     \
  "  const scroll = root.querySelector('.scroll'), wrapper = root.querySelector('.wrapper'); "        \
  "  const fits = seconds * 100 <= scroll.clientWidth, w = wrapper.scrollWidth; "                      \
  "  return fits ? w <= scroll.clientWidth * 1.02 : w >= scroll.clientWidth * 10; };"

// Another media file of the open project.
const char* kSwitchMedia = UNTIL_PAINTED SWITCHED R"(
  const [index, count, seconds, done] = arguments;
  const t0 = performance.now();
  document.querySelectorAll('.media-item')[index].click();
  until(t0, () => switched(count, seconds), done);)";

// Another project, from the open project list's row.
const char* kSwitchProject = UNTIL_PAINTED SWITCHED R"(
  const [name, count, seconds, done] = arguments;
  const row = [...document.querySelectorAll('.project-list .list-row')]
    .find(r => r.querySelector('.name').firstChild.textContent === name);
  const t0 = performance.now();
  row.click();
  until(t0, () => document.querySelector('.project-title').textContent === name && switched(count, seconds), done);)";

std::optional<double> key_latency(WebDriver& d) {
  double ms = -1;
  bool ok = quorle::testing::eventually(
      [&] {
        auto r = d.execute("return window.__lat");
        if (r && r->is_number()) ms = r->get<double>();
        return ms >= 0;
      },
      10s);
  return ok ? std::optional(ms) : std::nullopt;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "editor_window_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  fs::path home = fs::temp_directory_path() / "quorle_editor_bench";
  fs::remove_all(home);
  fs::path project = home / "Documents" / "quorle" / "bench";
  fs::create_directories(project);
  Json record = {{"id", "bench"}, {"name", "bench"},
                 {"mediaFiles", Json::array({media("small.wav", kSmall), media("film.wav", kFilm), media("large.wav", kLarge)})},
                 {"cutPoints", Json::array()}, {"createdAt", "2025-01-01T00:00:00.000Z"},
                 {"updatedAt", "2025-01-01T00:00:00.000Z"}};
  std::ofstream(project / "project.json") << quorle::json::dump(record);
  const fs::path movie = home / "Documents" / "quorle" / "movie";
  Json movie_media = Json::array({real_media(movie, "movie.wav", kMovieSeconds, kFilm),
                                  real_media(movie, "clip.wav", kClipSeconds, kClipLines)});
  std::ofstream(movie / "project.json") << quorle::json::dump(Json{
      {"id", "movie"}, {"name", "movie"}, {"mediaFiles", movie_media}, {"cutPoints", Json::array()},
      {"createdAt", "2025-01-02T00:00:00.000Z"}, {"updatedAt", "2024-01-01T00:00:00.000Z"},
      {"audio_path", movie_media[0]["path"]}});
  // Signed in: signed out, start-up opens the sign-in dialog, which holds the keyboard.
  fs::create_directories(home / ".local/share/com.quorle");
  std::ofstream(home / ".local/share/com.quorle/app.json") << quorle::json::dump(Json{
      {"app_config", {{"currentProject", project.string()}}},
      {"user_session", {{"user", {{"id", "u1"}, {"key", "user-key"}, {"phone", "13800000034"}}},
                        {"session", {{"access_token", "access-token"}, {"expires_at", 4102444800}}},
                        {"loginTime", "2026-01-01T00:00:00.000Z"}}}});

  auto started = WebDriver::start({.program = QUORLE_PROGRAM,
                                   .args = {"--automation"},
                                   .set_env = {"HOME=" + home.string(),
                                               "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                               "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                               "XDG_CACHE_HOME=" + (home / ".cache").string()},
                                   .log_file = home / "program.log"});
  if (!started) return fail(started.error());
  WebDriver& d = **started;
  if (!d.wait_for("return document.querySelectorAll('.media-item').length === 3", 30s)) return fail("no project");

  std::map<int, std::vector<double>> render, keystroke, merge, to_end, next;
  for (int round = 0; round < kRepeats; ++round) {
    for (auto [index, count] : {std::pair{0, kSmall}, std::pair{1, kFilm}, std::pair{2, kLarge}}) {
      auto opened = d.execute_async(kOpen, Json::array({index, count}));
      if (!opened || !opened->is_number()) return fail("open: " + (opened ? opened->dump() : opened.error()));
      render[count].push_back(opened->get<double>());

      auto field = d.find(".subtitle-row[data-index='5'] .texts input");
      if (!field) return fail(field.error());
      (void)d.execute(kInstallTimer);
      if (auto typing = d.send_keys(*field, "x"); !typing)
        return fail("typing in " + std::to_string(count) + " lines, round " + std::to_string(round) + ": " + typing.error());
      auto typed = key_latency(d);
      if (!typed) return fail("no keystroke frame");
      keystroke[count].push_back(*typed);

      auto badge = d.find(".subtitle-row[data-index='3'] .badge");
      if (!badge || !d.click(*badge)) return fail("select");
      (void)d.execute(kInstallTimer);
      if (!d.chord({keys::kControl, "."})) return fail("merge");
      auto merged = key_latency(d);
      if (!merged) return fail("no merge frame");
      merge[count].push_back(*merged);
      std::string back = "return document.querySelector('.editor-footer .count').textContent.startsWith('共 " +
                         std::to_string(count) + " 条')";
      // Escape outside a field undoes the merge (the selection may have taken the focus into a row).
      (void)d.execute("document.activeElement && document.activeElement.blur()");
      (void)d.chord({keys::kEscape});
      if (!d.wait_for(back, 10s)) {
        auto state = d.execute("return document.querySelector('.editor-footer .count').textContent + ' | ' + (document.activeElement && document.activeElement.tagName)");
        return fail("undo: " + (state ? state->dump() : state.error()) + " merge " + std::to_string(*merged));
      }

      auto ended = d.execute_async(kScrollToEnd, Json::array({count}));
      if (!ended || !ended->is_number()) return fail("scroll: " + (ended ? ended->dump() : ended.error()));
      to_end[count].push_back(ended->get<double>());
      (void)d.execute("document.querySelector('.editor .rows').scrollTop = 0");

      auto searched = d.execute_async(kSearch, Json::array({kFar}));
      if (!searched || *searched != Json(true)) return fail("search: " + (searched ? searched->dump() : searched.error()));
      auto found = d.execute_async(kNext, Json::array({count - 2}));
      if (!found || !found->is_number()) return fail("next: " + (found ? found->dump() : found.error()));
      next[count].push_back(found->get<double>());
      (void)d.execute("document.querySelector('.search-bar .clear').click()");
      // The next document opens at the top of the list, once the smooth scroll to the match has ended.
      std::this_thread::sleep_for(800ms);
      (void)d.execute("document.querySelector('.editor .rows').scrollTop = 0");
    }
  }

  // The film project: into it from the first one, its two media files both ways, and back.
  std::map<std::string, std::vector<double>> switches;
  auto open_list = [&]() -> bool {
    (void)d.execute("document.querySelector('.list-projects').click()");
    return d.wait_for("return document.querySelectorAll('.project-list .list-row').length === 2", 30s).ok();
  };
  auto timed = [&](const char* script, const Json& args, const std::string& row) -> bool {
    auto ms = d.execute_async(script, args);
    if (!ms || !ms->is_number()) {
      auto state = d.execute(
          "const c = document.querySelector('.editor-footer .count'), n = document.querySelector('.timeline-note'); "
          "const h = document.querySelector('.waveform > div'), r = h && h.shadowRoot; "
          "return [document.querySelector('.project-title').textContent, c && c.textContent, n && n.textContent, "
          "r && r.querySelector('.wrapper').scrollWidth, r && r.querySelector('.scroll').clientWidth]");
      fail(row + ": " + (ms ? ms->dump() : ms.error()) + " " + (state ? state->dump() : state.error()));
      return false;
    }
    switches[row].push_back(ms->get<double>());
    return true;
  };
  const char* kIntoFilm = "project switch into the film";
  const char* kFilmToClip = "media switch film to clip";
  const char* kClipToFilm = "media switch clip to film";
  for (int round = 0; round < kRepeats; ++round) {
    if (!open_list() || !timed(kSwitchProject, Json::array({"movie", kFilm, kMovieSeconds}), kIntoFilm)) return 1;
    if (!timed(kSwitchMedia, Json::array({1, kClipLines, kClipSeconds}), kFilmToClip)) return 1;
    if (!timed(kSwitchMedia, Json::array({0, kFilm, kMovieSeconds}), kClipToFilm)) return 1;
    if (!open_list()) return fail("no project list");
    (void)d.execute("[...document.querySelectorAll('.project-list .list-row')].find(r => "
                    "r.querySelector('.name').firstChild.textContent === 'bench').click()");
    if (!d.wait_for("return document.querySelector('.project-title').textContent === 'bench' && "
                    "document.querySelectorAll('.media-item').length === 3", 30s))
      return fail("back to the first project");
  }

  std::printf("%-28s %10s %11s %8s %8s\n", "editor (median ms)", "lines", "median ms", "ratio", "limit");
  auto line = [](const char* what, std::map<int, std::vector<double>>& v, double limit) {
    const double small = median(v[kSmall]);
    std::printf("%-28s %10d %11.1f\n", what, kSmall, small);
    for (int count : {kFilm, kLarge}) {
      const double ms = median(v[count]), ratio = small > 0 ? ms / small : 0;
      std::printf("%-28s %10d %11.1f %7.2fx %7.1fx%s\n", what, count, ms, ratio, limit, ratio <= limit ? "" : "  over");
    }
  };
  line("first render", render, 3);
  line("keystroke to painted frame", keystroke, 2);
  line("merge to painted frame", merge, 2);
  line("scroll to the end", to_end, 2);
  line("search next to the far match", next, 3);
  std::printf("\n%-34s %10s %11s %8s %10s\n", "switch, 2,000 lines, 100 min (ms)", "lines", "median ms", "ratio",
              "limit ms");
  const double base = median(render[kSmall]);
  for (const char* row : {kIntoFilm, kFilmToClip, kClipToFilm}) {
    const double ms = median(switches[row]);
    const bool slow = std::string(row) == kFilmToClip;
    std::printf("%-34s %10d %11.1f %7.2fx %10s%s\n", row, row == std::string(kFilmToClip) ? kClipLines : kFilm, ms,
                base > 0 ? ms / base : 0, slow ? "1000" : "", slow && ms > 1000 ? "  over" : "");
  }
  return 0;
}
