#pragma once
// The media files of the project the page has open, for the loopback media
// route: the page names its open project in app.json ("app_config" →
// "currentProject"), and the route may serve what that project's project.json
// lists, as long as the page could read the file anyway or it is a media file
// the user imported from anywhere. The page may write any path into
// project.json, so a listing alone admits no other file.

#include <span>
#include <string>
#include <vector>

#include "platform/acl.h"
#include "platform/media_route.h"
#include "records/json.h"

namespace quorle::app {

// The `path`, `audio_path` and `peaks_json_path` of every media file of a
// project record, and the record's own `audio_path` and `video_path`,
// normalised; blank and relative entries are left out.
std::vector<std::string> project_media_paths(const json::Json& project);

// Whether `path` (normalised) is one of the open project's media files. Reads
// app.json and project.json afresh, so a file the page has just added counts.
bool open_project_lists(const std::string& path);

// Whether the route may serve `path` (normalised) for the open project, as the
// file `opened` it led to when the route opened it: `path` is listed, and
// `opened` lies inside the project's folder or, like `path`, in the page's
// file-system scope `fs_scopes`, or else is a media file wherever it lies: by
// its own name (mp4, mov, webm, mp3, wav, m4a, aac) and by its first bytes,
// read from `fd` (the file as opened), those of a container the import takes.
bool open_project_serves(const std::string& path, const std::string& opened, int fd,
                         std::span<const platform::acl::Scope* const> fs_scopes);

// Whether the open file `fd` begins as a container the import takes: ISO
// media (mp4, mov, m4a), Matroska (webm), WAV, MP3 or ADTS AAC.
bool holds_media(int fd);

}  // namespace quorle::app

namespace quorle::app {

// The route's lookup for the page of `window`: open_project_serves under the
// scopes its file reads ("plugin:fs|read_file") get from `grants`, copied so
// that the lookup may outlive them.
platform::MediaRoute::Lookup open_project_lookup(const platform::acl::Grants& grants, const std::string& window);

}  // namespace quorle::app
