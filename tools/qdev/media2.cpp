// Media work from a shell: ASS documents, export graphs and exports, burn-in,
// segment removal, timeline merges and the project root.
//   qdev ass SRTFILE [STYLEJSON] [--side top|bottom|both]
//   qdev export-graph WxH [START:END...] [--no-audio]
//   qdev export PROJECT WxH OUTPUT [START:END...] [--no-audio] [--quality Q] [--codec C]
//   qdev burn VIDEO SRTFILE OUTPUT [STYLEJSON]
//   qdev burn-dual VIDEO MAINSRT VICESRT OUTPUT
//   qdev cut INPUT OUTPUT START:LENGTH...
//   qdev merge-audio OUTPUT PATH@TIMELINE,DURATION,SOURCE... [--plan]
//   qdev merge-video OUTPUT HEIGHT PATH@TIMELINE,DURATION,SOURCE... [--plan]
//   qdev project-root

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "media/burn_in.h"
#include "media/ffmpeg_locate.h"
#include "media/timeline_merge.h"
#include "media/video_editor.h"
#include "media/video_export.h"
#include "projects/project_root.h"
#include "projects/video_export.h"
#include "records/json.h"
#include "records/record.h"
#include "records/subtitle_style.h"
#include "text/ass_writer.h"
#include "tools/qdev/qdev.h"

namespace {

namespace m = quorle::media;

// Binary mode keeps line endings as they are in the file. An empty file counts as read: inserting
// an empty buffer sets the fail bit on s, but str() still gives an empty string.
bool read_text(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::stringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// style is assigned only after the file has been read and parsed, so a failure leaves the caller's
// value as it was.
bool read_style(const std::string& path, std::optional<quorle::SubtitleStyle>& style) {
  std::string text;
  if (!read_text(path, text)) return false;
  auto s = quorle::records::from_text<quorle::SubtitleStyle>(text);
  if (!s) {
    std::fprintf(stderr, "style: %s\n", s.error().c_str());
    return false;
  }
  style = *s;
  return true;
}

// from_chars stops at the first character it cannot use, so the end check is what rejects "1.5s".
// Empty text, a leading space and a leading plus sign fail too.
bool number(std::string_view s, double& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// "A:B" as two numbers.
bool pair_of(const std::string& s, double& a, double& b) {
  // Splits at the first colon: "1.5:4" gives 1.5 and 4, while "1:2:3" fails because "2:3" is not
  // wholly a number. On failure a may already have been set.
  auto colon = s.find(':');
  return colon != std::string::npos && number(std::string_view(s).substr(0, colon), a) &&
         number(std::string_view(s).substr(colon + 1), b);
}

// Returns 1 so that a handler can report and leave in one statement. Failed work goes to stdout
// with status 1; bad usage goes to stderr with status 2.
int err(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 1;
}

void print_progress(const m::SynthesisProgress& p) {
  std::printf("PROGRESS %s\n", quorle::records::to_text(p).c_str());
  // Piped stdout is normally block-buffered, so without the flush a reading program would get the
  // progress lines late and in bursts.
  std::fflush(stdout);
}

int ass(const qdev::Args& a) {
  if (a.empty()) return std::fprintf(stderr, "usage: qdev ass SRTFILE [STYLEJSON] [--side top|bottom|both]\n"), 2;
  std::string srt, side;
  std::optional<quorle::SubtitleStyle> style;
  if (!read_text(a[0], srt)) return 1;
  // Any word that is not --side with a value is taken as the path of a style file. If several are
  // given, the last one read wins.
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--side" && i + 1 < a.size()) {
      side = a[++i];
    } else if (!read_style(a[i], style)) {
      return 1;
    }
  }
  // Without a style file the default single style applies. An empty side selects the plain writer;
  // otherwise side is passed on as typed, with no check here against the three listed words.
  const auto s = style.value_or(quorle::default_single_style());
  std::fputs((side.empty() ? quorle::text::write_ass_subtitle(srt, s) : quorle::text::srt_to_ass(srt, s, side)).c_str(),
             stdout);
  return 0;
}

// Cut points START:END from the arguments; flags are left for the caller.
bool cut_points(const qdev::Args& a, std::size_t from, std::vector<quorle::CutPointData>& out) {
  for (std::size_t i = from; i < a.size(); ++i) {
    // Every flag except --no-audio is assumed to take a value, so "--quality high" skips two
    // words. A new flag without a value must be named here too, or the span after it would be
    // swallowed.
    if (a[i].starts_with("--")) {
      if (a[i] != "--no-audio") ++i;
      continue;
    }
    quorle::CutPointData c;
    c.enabled = true;
    if (!pair_of(a[i], c.startTime, c.endTime)) return std::fprintf(stderr, "not START:END: %s\n", a[i].c_str()), false;
    out.push_back(c);
  }
  return true;
}

// Gives the word after the first match. The loop stops one short of the end, so a flag standing
// last has no value and yields the fallback.
std::string flag(const qdev::Args& a, const std::string& name, const std::string& fallback) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == name) return a[i + 1];
  return fallback;
}

bool has(const qdev::Args& a, const std::string& name) { return std::find(a.begin(), a.end(), name) != a.end(); }

int export_graph(const qdev::Args& a) {
  if (a.empty()) return std::fprintf(stderr, "usage: qdev export-graph WxH [START:END...] [--no-audio]\n"), 2;
  auto size = m::parse_resolution(a[0]);
  if (!size) return err("Invalid resolution format: " + a[0]);
  std::vector<quorle::CutPointData> cuts;
  if (!cut_points(a, 1, cuts)) return 2;
  auto g =
      m::build_export_filter_complex(m::enabled_cut_points(cuts), size->first, size->second, !has(a, "--no-audio"));
  if (!g) return err(g.error());
  std::printf("%s\n", g->c_str());
  return 0;
}

int export_cmd(const qdev::Args& a) {
  if (a.size() < 3) {
    std::fprintf(stderr,
                 "usage: qdev export PROJECT WxH OUTPUT [START:END...] [--no-audio] [--quality Q] [--codec C]\n");
    return 2;
  }
  std::vector<quorle::CutPointData> cuts;
  // Spans start after the three positional words. A malformed one ends the command here, before
  // the export starts.
  if (!cut_points(a, 3, cuts)) return 2;
  quorle::VideoExportSettings s;
  s.resolution = a[1];
  s.export_path = a[2];
  s.include_audio = !has(a, "--no-audio");
  s.quality = flag(a, "--quality", "medium");
  s.codec = flag(a, "--codec", "libx264");
  auto r = quorle::projects::export_video_with_cuts(a[0], {}, cuts, s);
  if (!r) return err(r.error());
  std::printf("%s\n", quorle::json::dump(*r).c_str());
  return 0;
}

int burn(const qdev::Args& a) {
  if (a.size() < 3) return std::fprintf(stderr, "usage: qdev burn VIDEO SRTFILE OUTPUT [STYLEJSON]\n"), 2;
  std::string srt;
  std::optional<quorle::SubtitleStyle> style;
  // The size test guards a[3]. With no style argument style stays empty, and the burn-in routine
  // receives it that way.
  if (!read_text(a[1], srt) || (a.size() > 3 && !read_style(a[3], style))) return 1;
  auto r = m::burn_subtitle_single(a[0], srt, a[2], style, print_progress);
  if (!r) return err(r.error());
  std::printf("OK\n");
  return 0;
}

int burn_dual(const qdev::Args& a) {
  if (a.size() < 4) return std::fprintf(stderr, "usage: qdev burn-dual VIDEO MAINSRT VICESRT OUTPUT\n"), 2;
  std::string main_srt, vice_srt;
  if (!read_text(a[1], main_srt) || !read_text(a[2], vice_srt)) return 1;
  auto r = m::burn_subtitle_dual(a[0], main_srt, vice_srt, a[3], std::nullopt, std::nullopt, print_progress);
  if (!r) return err(r.error());
  std::printf("OK\n");
  return 0;
}

int cut(const qdev::Args& a) {
  if (a.size() < 2) return std::fprintf(stderr, "usage: qdev cut INPUT OUTPUT START:LENGTH...\n"), 2;
  auto opened = m::new_video_editor(a[0]);
  if (auto* e = std::get_if<m::VideoEditorError>(&opened)) return err(m::video_editor_error_display(*e));
  // This refers into opened, which must stay alive while editor is used. The error case has to be
  // ruled out first, because std::get throws on the wrong alternative.
  auto& editor = std::get<m::VideoEditor>(opened);
  for (std::size_t i = 2; i < a.size(); ++i) {
    double s = 0, l = 0;
    // The second number is a length, not an end as in export: "10:5" passes start 10 and length 5.
    if (!pair_of(a[i], s, l)) return std::fprintf(stderr, "not START:LENGTH: %s\n", a[i].c_str()), 2;
    // Segments are added in argument order, and the first one refused ends the command before
    // rendering begins.
    if (auto e = m::add_segment(editor, s, l)) return err(m::video_editor_error_display(*e));
  }
  if (auto e = m::render_kept_segments(editor, a[1])) return err(m::video_editor_error_display(*e));
  std::printf("OK\n");
  return 0;
}

// PATH@TIMELINE,DURATION,SOURCE
bool clips_of(const qdev::Args& a, std::size_t from, std::vector<quorle::MediaClip>& out) {
  for (std::size_t i = from; i < a.size(); ++i) {
    if (a[i] == "--plan") continue;
    auto at = a[i].rfind('@');
    quorle::MediaClip c;
    std::string_view nums = at == std::string::npos ? "" : std::string_view(a[i]).substr(at + 1);
    auto c1 = nums.find(','), c2 = nums.find(',', c1 == std::string_view::npos ? 0 : c1 + 1);
    // For "0,2.5,1" the commas are at 1 and 5, so the pieces are "0", "2.5" (3 characters from 2)
    // and "1". The npos tests must come first: with c2 at npos, c2 + 1 wraps to 0 and the source
    // start would be read from the front of nums. A fourth number fails, since the last piece
    // would then hold a comma.
    if (at == std::string::npos || c1 == std::string_view::npos || c2 == std::string_view::npos ||
        !number(nums.substr(0, c1), c.timeline_start_sec) ||
        !number(nums.substr(c1 + 1, c2 - c1 - 1), c.duration_sec) || !number(nums.substr(c2 + 1), c.source_start_sec)) {
      std::fprintf(stderr, "not PATH@TIMELINE,DURATION,SOURCE: %s\n", a[i].c_str());
      return false;
    }
    c.file_path = a[i].substr(0, at);
    out.push_back(c);
  }
  return true;
}

// Turns a merge result into an exit status: the variant holds either the length as a double or an
// error to display.
int merged(const std::variant<double, m::TimelineError>& r) {
  if (auto* e = std::get_if<m::TimelineError>(&r)) return err(e->display());
  std::printf("length %s\n", quorle::json::format_f64(std::get<double>(r)).c_str());
  return 0;
}

void print_plan(const m::MergePlan& p) {
  for (const auto& in : p.inputs) std::printf("input %s\n", in.c_str());
  std::printf("graph %s\nlength %s\n", p.graph.c_str(), quorle::json::format_f64(p.length).c_str());
}

int merge_audio(const qdev::Args& a) {
  if (a.size() < 2)
    return std::fprintf(stderr, "usage: qdev merge-audio OUTPUT PATH@TIMELINE,DURATION,SOURCE... [--plan]\n"), 2;
  std::vector<quorle::MediaClip> clips;
  if (!clips_of(a, 1, clips)) return 2;
  // The plan is printed before ffmpeg is looked up, so --plan works on a machine without it.
  // OUTPUT must still be given, as clips are read from the second word on.
  if (has(a, "--plan")) return print_plan(m::audio_merge_plan(clips)), 0;
  auto ffmpeg = m::find_ffmpeg();
  if (!ffmpeg) return err(ffmpeg.error());
  return merged(m::merge_audio_clips(clips, a[0], *ffmpeg));
}

int merge_video(const qdev::Args& a) {
  std::uint32_t height = 0;
  // The size test comes first so that a[1] exists. Parsing into an unsigned 32-bit value refuses a
  // minus sign and anything above 4294967295.
  if (a.size() < 3 || std::from_chars(a[1].data(), a[1].data() + a[1].size(), height).ec != std::errc()) {
    std::fprintf(stderr, "usage: qdev merge-video OUTPUT HEIGHT PATH@TIMELINE,DURATION,SOURCE... [--plan]\n");
    return 2;
  }
  std::vector<quorle::MediaClip> clips;
  if (!clips_of(a, 2, clips)) return 2;
  if (has(a, "--plan")) return print_plan(m::video_merge_plan(clips, height)), 0;
  auto ffmpeg = m::find_ffmpeg();
  if (!ffmpeg) return err(ffmpeg.error());
  return merged(m::merge_video_clips(clips, a[0], *ffmpeg, height));
}

int project_root(const qdev::Args&) {
  quorle::projects::resolve_project_directory();
  return 0;
}

// These objects exist for their constructors, which file each handler under its name. The handlers
// receive the words after that name, so a[0] is the first operand, and main prints the second
// string as help; keep it in step with what the handler parses.
qdev::Subcommand ass_cmd("ass", "SRTFILE [STYLEJSON] [--side top|bottom|both]", ass);
qdev::Subcommand graph_cmd("export-graph", "WxH [START:END...] [--no-audio]", export_graph);
qdev::Subcommand export_sub("export", "PROJECT WxH OUTPUT [START:END...] [--no-audio] [--quality Q] [--codec C]",
                            export_cmd);
qdev::Subcommand burn_cmd("burn", "VIDEO SRTFILE OUTPUT [STYLEJSON]", burn);
qdev::Subcommand burn_dual_cmd("burn-dual", "VIDEO MAINSRT VICESRT OUTPUT", burn_dual);
qdev::Subcommand cut_cmd("cut", "INPUT OUTPUT START:LENGTH...", cut);
qdev::Subcommand merge_audio_cmd("merge-audio", "OUTPUT PATH@TIMELINE,DURATION,SOURCE... [--plan]", merge_audio);
qdev::Subcommand merge_video_cmd("merge-video", "OUTPUT HEIGHT PATH@TIMELINE,DURATION,SOURCE... [--plan]", merge_video);
qdev::Subcommand root_cmd("project-root", "", project_root);

}  // namespace
