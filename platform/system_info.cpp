/*
 * Answers two independent queries, one through fontconfig and one through statvfs, reading the
 * system anew on each call and reporting failure as an error Result.
 */
#include "platform/system_info.h"

#include <fontconfig/fontconfig.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::platform {

Result<std::vector<std::string>> font_families() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return fail("fontconfig 无法加载字体配置");
  FcPattern* all = FcPatternCreate();
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(config, all, fields);
  std::vector<std::string> names;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    // A face may list several names; n counts up until fontconfig has no match at that index.
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n) {
      std::string name = utf8::lossy(reinterpret_cast<const char*>(family));
      std::string_view trimmed = utf8::trim(name);
      if (!trimmed.empty()) names.emplace_back(trimmed);
    }
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(all);
  FcConfigDestroy(config);
  // Checked only after the cleanup, so a failed listing still frees the other three objects.
  if (!fonts) return fail("fontconfig 无法列出字体");
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring repeats, hence the sort first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<uint64_t> available_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  // f_bavail counts f_frsize units, so 1000 blocks of 4096 give 4096000; both are widened before
  // multiplying.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace quorle::platform
