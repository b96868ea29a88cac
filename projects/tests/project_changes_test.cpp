// The window's changes of a project laid over project.json as another
// program left it: what the window did not touch stays as the file has it.

#include "projects/project_changes.h"

#include <gtest/gtest.h>

namespace quorle::projects {
namespace {

// The parse result is dereferenced without a check, so a text that goes in here has to be
// well-formed JSON.
Json parse(const char* text) { return *json::parse(text); }

// The first character of `want` says which kind of row this is: `{` means the changes are accepted
// and `want` is the resulting document, anything else means a refusal with exactly that text. A
// refusal text must therefore not begin with a brace.
struct Case {
  const char* name;
  const char* file;     // project.json as it is on disk now
  const char* changes;  // what the window sends
  const char* want;     // the file afterwards, or the refusal's text
};

// Two media files; a batch wrote new lines into b since the window read the file.
constexpr const char* kFile = R"({"name": "p", "updatedAt": "batch", "note": "kept",
  "mediaFiles": [{"id": "a", "path": "/a.wav", "segments": ["a1", "a2"]},
                 {"id": "b", "path": "/b.wav", "segments": ["batch"], "srt": "batch"}]})";

// In the row for added, removed and moved files, the added `a` has an id the file already holds,
// so it replaces that entry whole: the path turns from /a.wav to /a2.wav and the segments are
// gone. Removing `never`, unsetting `absent` or changing `gone` matches nothing and is no error.
// With x, a, y, b in the file and the order b, a, the result is b, a and then x, y.
const Case kCases[] = {
    {"an edited line of one file leaves another's new lines alone", kFile,
     R"({"set": {"lastModified": "now"}, "media": [{"id": "a", "path": "/a.wav", "set": {"segments": ["a1", "edited"]}}]})",
     R"({"name": "p", "updatedAt": "batch", "note": "kept", "lastModified": "now",
         "mediaFiles": [{"id": "a", "path": "/a.wav", "segments": ["a1", "edited"]},
                        {"id": "b", "path": "/b.wav", "segments": ["batch"], "srt": "batch"}]})"},
    {"top-level keys are set and removed; the rest stays", kFile, R"({"set": {"name": "q"}, "unset": ["note", "absent"]})",
     R"({"name": "q", "updatedAt": "batch",
         "mediaFiles": [{"id": "a", "path": "/a.wav", "segments": ["a1", "a2"]},
                        {"id": "b", "path": "/b.wav", "segments": ["batch"], "srt": "batch"}]})"},
    {"a file without an id is found by its path; one another program removed stays removed",
     R"({"mediaFiles": [{"path": "/a.wav", "lang": "zh"}]})",
     R"({"media": [{"id": "gen-1", "path": "/a.wav", "set": {"lang": "en"}, "unset": ["x"]},
                   {"id": "gone", "path": "/gone.wav", "set": {"lang": "en"}}]})",
     R"({"mediaFiles": [{"path": "/a.wav", "lang": "en"}]})"},
    {"added, removed and moved media files", kFile,
     R"({"added": [{"id": "c", "path": "/c.wav"}, {"id": "a", "path": "/a2.wav"}], "removed": ["b", "never"],
         "order": ["c", "a"]})",
     R"({"name": "p", "updatedAt": "batch", "note": "kept",
         "mediaFiles": [{"id": "c", "path": "/c.wav"}, {"id": "a", "path": "/a2.wav"}]})"},
    {"files the window does not order keep their places after those it does",
     R"({"mediaFiles": [{"id": "x"}, {"id": "a"}, {"id": "y"}, {"id": "b"}]})", R"({"order": ["b", "a"]})",
     R"({"mediaFiles": [{"id": "b"}, {"id": "a"}, {"id": "x"}, {"id": "y"}]})"},
    {"media changes make the list in a file that has none", R"({"name": "p"})", R"({"added": [{"id": "a"}]})",
     R"({"name": "p", "mediaFiles": [{"id": "a"}]})"},
    {"no changes: the file as it is", kFile, "{}", kFile},
    {"changes that are not an object", kFile, "[]", "invalid project changes: expected an object"},
    {"the media list is not set whole", kFile, R"({"set": {"mediaFiles": []}})",
     "invalid project changes: media files change through `media`, `added` and `removed`"},
    {"a member of the wrong type", kFile, R"({"media": {}})", "invalid project changes: `media` has the wrong type"},
    {"a non-string key to remove", kFile, R"({"media": [{"id": "a", "unset": [1]}]})",
     "invalid project changes: `unset` of a media file holds a non-string"},
    {"ids that are not strings", kFile, R"({"removed": [1]})",
     "invalid project changes: `removed` and `order` hold media file ids"},
};

TEST(ProjectChanges, LayOverTheFileAsItIsNow) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // apply_project_changes works on the document in place, so a row parses its own copy and sees
    // nothing an earlier row changed.
    Json doc = parse(c.file);
    auto r = apply_project_changes(doc, parse(c.changes));
    // Parsed documents are compared here, so line breaks and spacing in the table's texts do not
    // count.
    if (c.want[0] == '{') {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(doc, parse(c.want));
    } else {
      // A failed ASSERT leaves the test at once, so the error text is read only from a result
      // known to be a refusal.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
      EXPECT_EQ(doc, parse(c.file)) << "a refused change leaves the document alone";
    }
  }
}

}  // namespace
}  // namespace quorle::projects
