// The rules behind quorle-cli's settings, project and hot-word commands, in
// process: which chat settings a run uses, how app.json's project list
// changes, and how an import text is read.

#include "cli/client_manage.h"

#include <gtest/gtest.h>

#include "ai/llm_settings.h"
#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The parse result is unwrapped with no check of its own, so every text passed in has to be
// well-formed JSON.
Json parsed(const char* text) { return json::parse(text).value(); }

class ClientLlm : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. tmp_ has to stay first
  // because the initializer of data_ already calls tmp_.path().
  testing::TempDir tmp_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", tmp_.path().string()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", std::string("http://127.0.0.1:9")};
};

TEST_F(ClientLlm, SettingsOfAppJson) {
  // Asked for at run time, after the fixture has set its variables, so the expected values follow
  // whatever endpoint the function reports instead of repeating a literal.
  const std::string proxy = ai::service_proxy_endpoint();
  const std::string dflt(kClientDefaultLlmModel);
  struct Case {
    const char* app;
    ClientLlmSettings want;
  };
  // Endpoint and key are chosen as a pair: the own ones count only if enabled is the boolean true
  // and neither is blank, otherwise both fall back. The string "true" does not enable them, and a
  // login key that is not a string, such as 7, gives an empty key. The model is chosen separately:
  // "m1" survives the fallback caused by a blank endpoint, but not enabled:false. Blankness
  // ignores spaces, yet accepted values keep theirs, as " m1 " shows.
  const std::vector<Case> cases = {
      {R"({"user_session":{"user":{"key":"U"}}})", {proxy, "U", dflt}},
      {R"({"user_session":{"user":{"key":"U"}},"app_config":{"apiConfig":{"enabled":true,
          "endpoint":" http://own/v1 ","apiKey":"K","model":" m1 "}}})",
       {" http://own/v1 ", "K", " m1 "}},
      {R"({"app_config":{"apiConfig":{"enabled":true,"endpoint":"http://own","apiKey":"K","model":"  "}}})",
       {"http://own", "K", dflt}},
      // Own key but no own endpoint: the proxy gets the logged-in user's key, never the own one.
      {R"({"user_session":{"user":{"key":"U"}},"app_config":{"apiConfig":{"enabled":true,
          "endpoint":"  ","apiKey":"K","model":"m1"}}})",
       {proxy, "U", "m1"}},
      // Own endpoint without a key: the login key stays on the proxy.
      {R"({"user_session":{"user":{"key":"U"}},"app_config":{"apiConfig":{"enabled":true,
          "endpoint":"http://own","apiKey":" "}}})",
       {proxy, "U", dflt}},
      {R"({"user_session":{"user":{"key":"U"}},"app_config":{"apiConfig":{"enabled":false,
          "endpoint":"http://own","apiKey":"K","model":"m1"}}})",
       {proxy, "U", dflt}},
      {R"({"app_config":{"apiConfig":{"enabled":"true","endpoint":"http://own","apiKey":"K"}}})", {proxy, "", dflt}},
      {R"({"user_session":{"user":{"key":7}},"app_config":[]})", {proxy, "", dflt}},
      {"[]", {proxy, "", dflt}},
  };
  for (const auto& c : cases) EXPECT_EQ(client_llm_settings_of(parsed(c.app)), c.want) << c.app;
}

TEST_F(ClientLlm, ReadsTheFileEachTime) {
  // A missing app.json is not an error; it yields the proxy, an empty key and the default model.
  auto none = load_cli_llm_config();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, (ClientLlmSettings{ai::service_proxy_endpoint(), "", std::string(kClientDefaultLlmModel)}));

  fs::create_directories(tmp_.path() / "com.quorle");
  testing::write_file(tmp_.path() / "com.quorle" / "app.json", "{not json");
  // This second call in the same process must fail, which a result remembered from the first call
  // would hide. Only the start of the message is compared, leaving the parser's detail free to
  // change.
  auto bad = load_cli_llm_config();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("解析 app.json 文件失败: ")) << bad.error();
}

TEST(ClientProjectList, Upsert) {
  struct Case {
    const char* before;
    const char* want;
  };
  // Containers of the wrong type are replaced by objects, while unrelated keys such as "keep"
  // survive. In the last case only the first "N" is refreshed, keeping createdAt "C" and "x"; its
  // duplicate stays. Sorting by updatedAt then gives "T", "S", "A", and the items without a time,
  // B and 7, come last in their old order.
  const std::vector<Case> cases = {
      {"[]", R"({"app_config":{"currentProject":"/r/N"},"project_list":{"lastOpenedProject":"N","projects":[
          {"createdAt":"T","lastOpenedAt":"T","name":"N","path":"/r/N","updatedAt":"T"}]}})"},
      {R"({"app_config":"x","project_list":"x","keep":1})",
       R"({"app_config":{"currentProject":"/r/N"},"keep":1,"project_list":{"lastOpenedProject":"N","projects":[
          {"createdAt":"T","lastOpenedAt":"T","name":"N","path":"/r/N","updatedAt":"T"}]}})"},
      // An entry of the same name is refreshed in place, then the list goes newest first.
      {R"({"project_list":{"projects":[{"name":"A","updatedAt":"S"},{"name":"B"},{"name":"N","path":"/old",
          "createdAt":"C","updatedAt":"A","x":1},{"name":"N","updatedAt":"A"},7]}})",
       R"({"app_config":{"currentProject":"/r/N"},"project_list":{"lastOpenedProject":"N","projects":[
          {"createdAt":"C","lastOpenedAt":"T","name":"N","path":"/r/N","updatedAt":"T","x":1},
          {"name":"A","updatedAt":"S"},{"name":"N","updatedAt":"A"},{"name":"B"},7]}})"},
  };
  for (const auto& c : cases) {
    Json app = parsed(c.before);
    // Both changes go into the same document before the single comparison, so each wanted text
    // covers currentProject and the project list together.
    set_current_project(app, "/r/N");
    upsert_project_list_entry(app, "N", "/r/N", "T");
    EXPECT_EQ(app, parsed(c.want)) << c.before;
  }
}

TEST(ClientProjectList, Forget) {
  struct Case {
    const char* before;
    const char* want;
  };
  // Entries are removed by name alone: both "N" entries go, even the one at "/x", while the
  // nameless entry with the matching path stays. The cleared values differ in kind, "" for
  // currentProject but null for lastOpenedProject. A trailing slash does not prevent the name
  // match, and a list or root of the wrong type is left as it was.
  const std::vector<Case> cases = {
      {R"({"app_config":{"currentProject":"/r/N"},"project_list":{"lastOpenedProject":"N",
          "projects":[{"name":"N"},{"name":"M"},{"name":"N","path":"/x"},{"path":"/r/N"}]}})",
       R"({"app_config":{"currentProject":""},"project_list":{"lastOpenedProject":null,
          "projects":[{"name":"M"},{"path":"/r/N"}]}})"},
      // Another project stays current and last opened.
      {R"({"app_config":{"currentProject":"/r/M"},"project_list":{"lastOpenedProject":"M","projects":[]}})",
       R"({"app_config":{"currentProject":"/r/M"},"project_list":{"lastOpenedProject":"M","projects":[]}})"},
      // Same name under another root still counts as the current project.
      {R"({"app_config":{"currentProject":"/other/N/"},"project_list":"x"})",
       R"({"app_config":{"currentProject":""},"project_list":"x"})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& c : cases) {
    Json app = parsed(c.before);
    forget_project(app, "N", "/r/N");
    EXPECT_EQ(app, parsed(c.want)) << c.before;
  }
}

TEST(ClientProjectNames, Unusable) {
  // A name is unusable when nothing but dots and blanks is in it, including the ideographic space
  // U+3000. One other character is enough to make it usable, as in "..._".
  for (const char* name : {"", ".", "..", "...", ". .", ".\u3000."})
    EXPECT_TRUE(is_unusable_project_name(name)) << name;
  for (const char* name : {"a", ".a", "a..", "_", "..._"}) EXPECT_FALSE(is_unusable_project_name(name)) << name;
}

TEST(ClientHotWordImport, Lines) {
  using Words = std::vector<BatchHotWordInput>;
  struct Case {
    const char* text;
    Words want;
  };
  // Lines with an ASCII "=" are gathered per word, in first-seen order and without repeated
  // variants. All lines lacking it form one group, wherever they stand: the first is the word, the
  // rest its variants, and the group comes last. So "A=x, B, C, D=y", one per line, gives A, D,
  // then B with C. Commas split only after "=", which is why "C, d" stays whole. Words are
  // case-sensitive, and "w=" followed by "w" merges into one entry.
  const std::vector<Case> cases = {
      {"剪辑=剪接, 编辑，剪片", {{"剪辑", {"剪接", "编辑", "剪片"}}}},
      {"GPU=显卡\nGPU=图形卡,显卡", {{"GPU", {"显卡", "图形卡"}}}},
      {"Kubernetes\nK8s\nkube", {{"Kubernetes", {"K8s", "kube"}}}},
      {"A=x\nB\nC\nD=y", {{"A", {"x"}}, {"D", {"y"}}, {"B", {"C"}}}},
      {"A=x\r\nB\r\n\r\n  C, d \r\nD=y\r\n", {{"A", {"x"}}, {"D", {"y"}}, {"B", {"C, d"}}}},
      {" GPU = 显卡 , , 图形卡 ", {{"GPU", {"显卡", "图形卡"}}}},
      {"=x\n = y", {}},
      {"a＝b\nc", {{"a＝b", {"c"}}}},
      {"gpu=a\nGPU=b\ngpu=a,c", {{"gpu", {"a", "c"}}, {"GPU", {"b"}}}},
      {"w=\nw", {{"w", {}}}},
      {"\n \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hot_word_lines(c.text), c.want) << c.text;
}

TEST(ClientHotWordImport, LanguageCodes) {
  // Blank input means "zh". "ÉS" needs lowercasing beyond ASCII, since a byte-wise ASCII
  // conversion would leave the "É" unchanged.
  const std::vector<std::pair<const char*, const char*>> cases = {{"zh", "zh"}, {" ZH ", "zh"}, {"", "zh"},
                                                                  {"  ", "zh"}, {"EN", "en"},   {"ÉS", "és"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_hot_word_language(in), want) << in;
}

TEST(ClientHotWordImport, MergeItems) {
  std::vector<HotWordItem> items = {{"GPU", "", "", {"显卡"}}, {"字幕", "zi4 mu4", "zm", {}}};
  // Words match exactly, so "gpu" is appended as a new item instead of joining "GPU". The two
  // middle text fields are filled only where empty: "GPU" takes "ji pi you", but "字幕" keeps "zi4
  // mu4" and "zm". Variants are trimmed before the duplicate check and added after the existing
  // ones.
  merge_hot_word_items(
      items, {{"GPU", "ji pi you", "", {" 图形卡 ", "显卡"}}, {"字幕", "other", "xx", {"字目"}}, {"gpu", "", "", {}}});
  const std::vector<HotWordItem> want = {
      {"GPU", "ji pi you", "", {"显卡", "图形卡"}}, {"字幕", "zi4 mu4", "zm", {"字目"}}, {"gpu", "", "", {}}};
  EXPECT_EQ(items, want);
}

}  // namespace
}  // namespace quorle::cli
