#pragma once
// The window's save of a project: the keys it changed since it last read or
// wrote project.json, applied to the file as it is now, so that what another
// program wrote meanwhile (a batch's segments, an editor plug-in's media file)
// stays.
//
// The changes are one object:
//   "set"     {key: value}   top-level keys other than "mediaFiles";
//   "unset"   [key]          top-level keys removed;
//   "media"   [{"id", "path", "set", "unset"}]  keys changed in one media
//             file, found by its id, else by its path; a file another
//             program removed stays removed;
//   "added"   [entry]        media files new to the window (one of the same id
//             is replaced);
//   "removed" [id]           media files the window removed;
//   "order"   [id]           the window's order of the media files (optional;
//             files it does not name keep their places after those it does).
// Every member is optional.

#include "records/json.h"
#include "records/result.h"

namespace quorle::projects {

using json::Json;

// Applies `changes` to the project document `doc` (an object). A malformed
// change is refused with its reason and leaves `doc` as it was.
Result<void> apply_project_changes(Json& doc, const Json& changes);

}  // namespace quorle::projects
