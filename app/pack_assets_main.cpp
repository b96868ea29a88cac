// Build-time tool: packs the front end's output folder into a C++ source, one
// Brotli stream per file, with the content-security hash of its scripts and
// the default window icon's pixels.
//
//   quorle_pack_assets DIST_DIR ICON_PNG OUT_CPP

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kIconSide = 128;

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size ? size : 16, '\0');
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

// The policy source expression of a script: 'sha256-<Base64 of its digest>'.
std::string script_hash(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  char b64[64];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(b64, size_t(n)) + "'";
}

// Bytes as a string literal; octal escapes never run into the next character.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    char esc[5];
    std::snprintf(esc, sizeof esc, "\\%03o", c);
    out += esc;
    if (++col % 32 == 0) out += "\"\n    \"";
  }
  return out + "\"";
}

bool icon_pixels(const fs::path& png, std::string& out) {
  GError* err = nullptr;
  GdkPixbuf* img = gdk_pixbuf_new_from_file_at_scale(png.c_str(), kIconSide, kIconSide, FALSE, &err);
  if (!img) {
    std::fprintf(stderr, "pack_assets: %s: %s\n", png.c_str(), err ? err->message : "unreadable");
    if (err) g_error_free(err);
    return false;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(img, FALSE, 0, 0, 0);
  g_object_unref(img);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  out.clear();
  for (int y = 0; y < kIconSide; ++y) out.append(reinterpret_cast<const char*>(px + y * stride), kIconSide * 4);
  g_object_unref(rgba);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorle_pack_assets DIST_DIR ICON_PNG OUT_CPP\n");
    return 2;
  }
  fs::path dist = argv[1];
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec || files.empty()) {
    std::fprintf(stderr, "pack_assets: no files in %s\n", dist.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::string icon;
  if (!icon_pixels(argv[2], icon)) return 1;

  std::string src =
      "// Generated at build time by quorle_pack_assets from the front end's output; do not edit.\n"
      "#include \"app/web_assets.h\"\n\nnamespace quorle::app {\n\nnamespace {\n\n";
  std::string table, hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data;
    if (!read_file(files[i], data)) {
      std::fprintf(stderr, "pack_assets: cannot read %s\n", files[i].c_str());
      return 1;
    }
    std::string packed = compress(data);
    if (packed.empty()) {
      std::fprintf(stderr, "pack_assets: cannot compress %s\n", files[i].c_str());
      return 1;
    }
    std::string key = "/" + files[i].lexically_relative(dist).generic_string();
    std::string name = "kAsset" + std::to_string(i);
    src += "// " + key + ": " + std::to_string(data.size()) + " bytes\n";
    src += "const char " + name + "[] =\n    " + literal(packed) + ";\n\n";
    table += "    {\"" + key + "\", {" + name + ", sizeof " + name + " - 1}},\n";
    if (key.ends_with(".js")) hashes += "    \"" + script_hash(data) + "\",\n";
  }
  src += "const char kIcon[] =\n    " + literal(icon) + ";\n\n";
  src += "const platform::desktop::Asset kAssets[] = {\n" + table + "};\n\n";
  src += "const std::string_view kScriptHashes[] = {\n" + hashes + "};\n\n";
  src += "}  // namespace\n\n";
  src += "std::span<const platform::desktop::Asset> web_assets() { return kAssets; }\n";
  src += "std::span<const std::string_view> web_script_hashes() { return kScriptHashes; }\n";
  src +=
      "std::span<const uint8_t> default_window_icon() {\n"
      "  return {reinterpret_cast<const uint8_t*>(kIcon), sizeof kIcon - 1};\n}\n\n";
  src += "}  // namespace quorle::app\n";

  std::ofstream out(argv[3], std::ios::binary);
  out << src;
  return out ? 0 : 1;
}
