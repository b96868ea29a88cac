/*
 * Checks how stored JSON becomes the AI connection settings, the prompts and the project folder of
 * a batch run. Each test writes an app.json below a temporary data folder, then calls
 * load_batch_ai_settings or batch_project_directory, which find that file through the environment
 * variables the fixture sets. The expected values therefore depend on both the stored text and
 * those variables.
 */
#include "batch/settings.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace quorle::batch {
namespace {

// The address part must match the value the fixture gives QUORLE_TEST_LLM_PROXY; the path after it
// is added by the code under test.
const std::string kProxy = "http://127.0.0.1:9/api/quorle-llm/v1";

class BatchSettings : public ::testing::Test {
 protected:
  // Makes only the folder, so a test that doesn't call store() runs without an app.json.
  void SetUp() override { std::filesystem::create_directories(app_json_.parent_path()); }
  void store(const std::string& text) { testing::write_file(app_json_, text); }
  BatchTranscriptionConfig project(std::optional<std::string> name) {
    BatchTranscriptionConfig c;
    c.project_name = std::move(name);
    return c;
  }

  // Declared first because the path and the environment guards below are built from it.
  testing::TempDir data_;
  std::filesystem::path app_json_ = data_.path() / "com.quorle" / "app.json";
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  testing::ScopedEnv home_{"HOME", (data_.path() / "home").string()};
  testing::ScopedEnv proxy_{"QUORLE_TEST_LLM_PROXY", std::string("http://127.0.0.1:9")};
};

// The own endpoint is used only when enabled is the boolean true and both endpoint and key are
// present. The model is chosen separately: with a key but no endpoint the call goes to the proxy
// with the session token, yet keeps the model "m". A blank model falls back to the default.
TEST_F(BatchSettings, ConnectionFromTheUsersApiSwitch) {
  struct Case {
    const char* name;
    const char* api_config;
    std::string endpoint, key, model;
    bool own;
  } cases[] = {
      {"nothing stored", "null", kProxy, "tok", "deepseek-v4-flash", false},
      {"own endpoint kept as stored, blank model", R"({"enabled":true,"endpoint":" http://e/v1 ","apiKey":"k","model":"  "})",
       " http://e/v1 ", "k", "deepseek-v4-flash", true},
      // The user's key never goes to the maker's proxy.
      {"key without endpoint", R"({"enabled":true,"apiKey":"k","model":"m"})", kProxy, "tok", "m", false},
      {"endpoint without key", R"({"enabled":true,"endpoint":"http://e/v1"})", kProxy, "tok", "deepseek-v4-flash",
       false},
      {"switched off", R"({"enabled":false,"endpoint":"http://e/v1","apiKey":"k","model":"m"})", kProxy, "tok",
       "deepseek-v4-flash", false},
      {"enabled as text", R"({"enabled":"true","endpoint":"http://e/v1","apiKey":"k","model":"m"})", kProxy, "tok",
       "deepseek-v4-flash", false},
  };
  for (const auto& c : cases) {
    store(std::string(R"({"user_session":{"user":{"key":"tok"}},"app_config":{"apiConfig":)") + c.api_config + "}}");
    auto s = load_batch_ai_settings();
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
    EXPECT_EQ(s->endpoint, c.endpoint) << c.name;
    EXPECT_EQ(s->api_key, c.key) << c.name;
    EXPECT_EQ(s->model, c.model) << c.name;
    EXPECT_EQ(s->uses_own_endpoint, c.own) << c.name;
    EXPECT_EQ(s->service_token, "tok") << c.name;
  }
}

TEST_F(BatchSettings, EmptyStoreAndPrompts) {
  auto empty = load_batch_ai_settings();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->endpoint, kProxy);
  EXPECT_EQ(empty->api_key, "");
  EXPECT_EQ(empty->model, "deepseek-v4-flash");
  EXPECT_EQ(empty->correction_selected_language, std::nullopt);
  EXPECT_TRUE(empty->translation_prompts.empty());

  // Blank and non-text prompts are dropped, while " p " keeps its spaces. An array where an object
  // belongs counts as no prompts. An empty selected language stays an empty string, distinct from
  // the nullopt of an empty store.
  store(R"({"app_config":{"translationPrompts":{"promptsByLanguage":{"en":" p ","fr":"  ","de":3}},
             "correctionPrompts":{"promptsByLanguage":[],"selectedLanguage":""}}})");
  auto s = load_batch_ai_settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->translation_prompts, (std::map<std::string, std::string>{{"en", " p "}}));
  EXPECT_TRUE(s->correction_prompts.empty());
  EXPECT_EQ(s->correction_selected_language, "");

  store("{broken");
  EXPECT_TRUE(load_batch_ai_settings().error().starts_with("获取 store 失败: "));
}

TEST_F(BatchSettings, ProjectDirectory) {
  // Trimmed and folded as the page names its folders.
  EXPECT_EQ(*batch_project_directory(project(" P")), data_.path() / "home" / "Documents" / "quorle" / "P");
  EXPECT_EQ(*batch_project_directory(project("批量 测试")), data_.path() / "home" / "Documents" / "quorle" / "批量_测试");
  // A stored project directory is trimmed and replaces Documents/quorle; the slash in the name
  // still becomes an underscore.
  store(R"({"app_config":{"projectDirectory":"  /srv/projects  "}})");
  EXPECT_EQ(*batch_project_directory(project("a/b")), "/srv/projects/a_b");
  // Folding characters leaves these two unchanged, and as a path they would mean the parent folder
  // or the folder itself, so they are refused.
  for (const char* refused : {"..", "."}) {
    auto r = batch_project_directory(project(refused));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Invalid project name")) << r.error();
  }
  // A missing name is told before the store is read.
  store("{broken");
  EXPECT_EQ(batch_project_directory(project("  ")).error(), "批量转录缺少项目名称");
  EXPECT_EQ(batch_project_directory(project(std::nullopt)).error(), "批量转录缺少项目名称");
  // With a usable name the same broken store is reported, which shows that the two errors above
  // came from the name check.
  EXPECT_TRUE(batch_project_directory(project("P")).error().starts_with("获取 store 失败: "));
}

}  // namespace
}  // namespace quorle::batch
