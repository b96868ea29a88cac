/*
 * Merges one object of edits into a parsed project document in two passes. The first pass only
 * validates and collects pointers into the change object; the second edits the document in place
 * and has no error path of its own, so it relies on the types the first pass proved. Media edits
 * run in a fixed order: changed keys, removals, additions, then sorting, each step working on the
 * array the previous one left.
 */
#include "projects/project_changes.h"

#include <algorithm>
#include <string>

namespace quorle::projects {

namespace {

// An empty `want` matches nothing, so a change that carries no id cannot hit an entry whose own id
// is an empty string.
bool text_is(const Json& entry, const char* key, const std::string& want) {
  auto it = entry.find(key);
  return !want.empty() && it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string text_of(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member `key` of `changes` when present: it must be of the kind `ok` accepts.
Result<const Json*> member(const Json& changes, const char* key, bool (Json::*ok)() const noexcept) {
  // Three outcomes: an error for a wrong type, a null pointer for an absent member, else a pointer
  // into `changes`, valid only while that object lives unmodified.
  auto it = changes.find(key);
  if (it == changes.end()) return static_cast<const Json*>(nullptr);
  if (!((*it).*ok)()) return fail(std::string("invalid project changes: `") + key + "` has the wrong type");
  return &*it;
}

// A null list, meaning an absent member, passes.
bool all_strings(const Json* list) {
  return !list || std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); });
}

// "set" and "unset" of one object.
Result<void> check_keys(const Json& change, const char* where) {
  auto set = member(change, "set", &Json::is_object);
  auto unset = member(change, "unset", &Json::is_array);
  if (!set) return fail(set.error());
  if (!unset) return fail(unset.error());
  if (!all_strings(*unset)) return fail(std::string("invalid project changes: `unset` of ") + where + " holds a non-string");
  return {};
}

void apply_keys(Json& target, const Json& change) {
  // `set` goes first, so a key named in both `set` and `unset` ends up removed.
  if (auto it = change.find("set"); it != change.end())
    for (auto kv = it->begin(); kv != it->end(); ++kv) target[kv.key()] = kv.value();
  if (auto it = change.find("unset"); it != change.end())
    for (const Json& key : *it) target.erase(key.get<std::string>());
}

// The id is tried against every entry before any path is, so an id match late in the list beats a
// path match early in it. The pointer refers into `files` and must not be kept across an insertion
// or erasure.
Json* find_entry(Json& files, const std::string& id, const std::string& path) {
  for (Json& e : files)
    if (e.is_object() && text_is(e, "id", id)) return &e;
  for (Json& e : files)
    if (e.is_object() && text_is(e, "path", path)) return &e;
  return nullptr;
}

}  // namespace

Result<void> apply_project_changes(Json& doc, const Json& changes) {
  if (!doc.is_object()) return fail("project.json does not hold a JSON object");
  if (!changes.is_object()) return fail("invalid project changes: expected an object");
  // Everything is checked before anything is changed.
  if (auto r = check_keys(changes, "the project"); !r) return r;
  if (auto set = changes.find("set"); set != changes.end() && set->contains("mediaFiles"))
    return fail("invalid project changes: media files change through `media`, `added` and `removed`");
  auto media = member(changes, "media", &Json::is_array);
  auto added = member(changes, "added", &Json::is_array);
  auto removed = member(changes, "removed", &Json::is_array);
  auto order = member(changes, "order", &Json::is_array);
  for (const auto* r : {&media, &added, &removed, &order})
    if (!*r) return fail(r->error());
  if (*media)
    for (const Json& m : **media) {
      if (!m.is_object()) return fail("invalid project changes: a `media` change is not an object");
      if (auto r = check_keys(m, "a media file"); !r) return r;
    }
  if (*added)
    for (const Json& e : **added)
      if (!e.is_object()) return fail("invalid project changes: an `added` media file is not an object");
  if (!all_strings(*removed) || !all_strings(*order))
    return fail("invalid project changes: `removed` and `order` hold media file ids");

  apply_keys(doc, changes);
  // Returning here keeps a change of top-level keys alone from creating an empty `mediaFiles`.
  if (!*media && !*added && !*removed && !*order) return {};
  Json& files = doc["mediaFiles"];
  if (!files.is_array()) files = Json::array();
  if (*media)
    for (const Json& m : **media)
      if (Json* entry = find_entry(files, text_of(m, "id"), text_of(m, "path"))) apply_keys(*entry, m);
  // Removals precede additions, so an id listed in both loses its old entry and the new one is
  // appended.
  if (*removed)
    for (const Json& id : **removed) {
      const std::string want = id.get<std::string>();
      auto gone = std::remove_if(files.begin(), files.end(), [&](const Json& e) { return e.is_object() && text_is(e, "id", want); });
      files.erase(gone, files.end());
    }
  if (*added)
    for (const Json& e : **added) {
      // The empty path switches off the path match: an added file replaces only an entry of the
      // same id. If `added` repeats an id, the later entry wins.
      Json* same = find_entry(files, text_of(e, "id"), "");
      if (same) *same = e;
      else files.push_back(e);
    }
  if (*order) {
    const Json& ids = **order;
    // The rank is the first position of the entry's id in `order`; unnamed entries share the rank
    // one past the end. With files a, b, c, d and order [c, a] the ranks are 1, 2, 0, 2, and the
    // stable sort gives c, a, b, d.
    auto rank = [&](const Json& e) -> std::size_t {
      if (e.is_object())
        for (std::size_t i = 0; i < ids.size(); ++i)
          if (text_is(e, "id", ids[i].get_ref<const std::string&>())) return i;
      return ids.size();
    };
    std::vector<Json> sorted(files.begin(), files.end());
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
    files = Json(std::move(sorted));
  }
  return {};
}

}  // namespace quorle::projects
