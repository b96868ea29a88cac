/*
 * Maps command names to rows that say how a command is called: its kind, its arguments, what the
 * shell supplies, the form of the reply and the function that does the work. The first use of
 * command_table builds and sorts the rows, and later uses view the same vector. find_command
 * searches that view by halves, so it relies on the sort done during the build. Plain argument
 * types come from command_args, while the record types below are visible to this table alone.
 * Nothing changes the rows after the build, so pointers into them stay good.
 */
#include <algorithm>

#include "app/ai_commands.h"
#include "app/batch_commands.h"
#include "app/chapter_commands.h"
#include "app/command_args.h"
#include "app/correction_commands.h"
#include "app/fast_correction_commands.h"
#include "app/file_commands.h"
#include "app/hot_word_commands.h"
#include "app/hot_word_replace_commands.h"
#include "app/integration_commands.h"
#include "app/llm_commands.h"
#include "app/manuscript_commands.h"
#include "app/media_commands.h"
#include "app/model_commands.h"
#include "app/online_commands.h"
#include "app/project_commands.h"
#include "app/proper_noun_commands.h"
#include "app/system_commands.h"
#include "app/text_commands.h"
#include "app/transcription_commands.h"
#include "app/translation_commands.h"
#include "app/update_commands.h"
#include "app/window_commands.h"
#include "records/ai_segment.h"
#include "records/batch.h"
#include "records/hot_word.h"
#include "records/media_settings.h"
#include "records/segment.h"
#include "records/subtitle_style.h"
#include "records/transcript_options.h"

namespace quorle::app {

namespace {

// Four rows use this list: correct_transcription_with_manuscript and
// match_manuscript_with_transcription under the key transcriptionSegments,
// plyingup_segments_command and split_segments_by_len under segments. fix_overlap and the two
// format rows that take segments use PageSegmentList instead, so a new row has to choose between
// the two on purpose.
const ArgType SegmentList{"array of `Segment`", check_as<std::vector<Segment>>, &typeid(std::vector<Segment>)};

// Record arguments: the record's own reader gives the reason text.
#define RECORD_ARG(NAME, TYPE, TEXT) const ArgType NAME{TEXT, check_as<TYPE>, &typeid(TYPE)}
// The constant has the same name as the record, and a variable's name is already in scope inside
// its own initializer. A bare BatchSynthesisConfig between the braces would mean this ArgType and
// not the record, so the type is spelled with quorle:: in front. The same goes for the other
// constants named exactly like their record.
RECORD_ARG(BatchSynthesisConfig, quorle::BatchSynthesisConfig, "`BatchSynthesisConfig`");
// Only start_batch_transcription takes this, as config after files. resume_batch_transcription
// takes just a taskId, so its payload has no place for a changed config.
RECORD_ARG(BatchTranscriptionConfig, quorle::BatchTranscriptionConfig, "`BatchTranscriptionConfig`");
// Used by start_batch_translation, whose row asks for AiCancel where the transcription start asks
// for TranscriptionCancel. The rows of cancel_ai_operation and cancel_transcription ask for the
// same two parts, so a cancel command has to be paired with the right kind of work.
RECORD_ARG(BatchTranslationConfig, quorle::BatchTranslationConfig, "`BatchTranslationConfig`");
// The record read here is not the one sent back: add_hot_words_batch_command takes
// BatchHotWordInput and replies with HotWordItem. The vector fits in one macro argument because it
// holds no comma; a type like std::map<K, V> would be split in two at its comma and would need an
// alias first.
RECORD_ARG(ListBatchHotWordInput, std::vector<BatchHotWordInput>, "array of `BatchHotWordInput`");
// First argument of start_batch_synthesis. Since a row lists its arguments in reading order, files
// comes before config, and a payload where both are wrong meets the problem in files first.
RECORD_ARG(ListBatchSynthesisFileInput, std::vector<BatchSynthesisFileInput>, "array of `BatchSynthesisFileInput`");
// check_as reads the complete list into a vector and then drops it, keeping only success or the
// error. One unreadable file entry therefore fails the argument as a whole, and no shorter list of
// the good entries is made.
RECORD_ARG(ListBatchTranscriptionFileInput, std::vector<BatchTranscriptionFileInput>,
           "array of `BatchTranscriptionFileInput`");
// The key files occurs in three rows with three element types, one for each batch start. The row's
// ArgType decides how the value is read, not the key, so a row copied from another batch start
// needs this pointer changed as well as its config.
RECORD_ARG(ListBatchTranslationFileInput, std::vector<BatchTranslationFileInput>, "array of `BatchTranslationFileInput`");
// estimate_export_size and export_video read cutPoints as this list of records. save_cut_points
// uses the same key for a plain string, so a payload built for an export does not fit the saving
// command, nor the other way round.
RECORD_ARG(ListCutPointData, std::vector<CutPointData>, "array of `CutPointData`");
// Required in ai_hot_words_replace_subtitle_2 and optional in fast_correction_local, where the
// true after the type marks it. Being optional belongs to the row and not to the ArgType, which is
// why one constant serves both. The body of fast_correction_local has to allow for hotwords being
// absent.
RECORD_ARG(ListHotWordEntry, std::vector<HotWordEntry>, "array of `HotWordEntry`");
// Read under items by edit_hot_words_command and merge_hot_words_command, in both after lang. The
// edit row also has remove, a plain list of strings, so one payload mixes bare words with full
// records. Rows that add hot words name the same record in their replies, so a change to its JSON
// form touches input and output alike.
RECORD_ARG(ListHotWordItem, std::vector<HotWordItem>, "array of `HotWordItem`");
// Shared by estimate_export_size and export_video. clear_cli_result_entries also has a mediaFiles
// key but declares it as AnyList, whose elements may be any JSON values, so this record's reader
// does not judge them there.
RECORD_ARG(ListMediaFileData, std::vector<MediaFileData>, "array of `MediaFileData`");
// Used for segments in fast_correction, fast_correction_local and manuscript_matching_result_api;
// the first two also reply with an array of the same record. Elsewhere the key segments means
// other things: number pairs in remove_video_segments, arbitrary JSON in end_task_success, and
// Segment records in split_segments_by_len.
RECORD_ARG(ListSegmentInput, std::vector<SegmentInput>, "array of `SegmentInput`");
// Optional wherever it occurs: style in burn_subtitles, and mainStyle and viceStyle in
// burn_subtitles_dual. The two styles of the dual command are separate arguments, so either one
// can be given without the other, and the body must handle all four combinations.
RECORD_ARG(SubtitleStyle, quorle::SubtitleStyle, "`SubtitleStyle`");
// The single argument of transcribe_audio_online, so the settings travel inside one object under
// the key options. transcribe_audio_sidecar instead lists its six settings as separate arguments.
// A new online setting thus belongs in the record and its reader, while a new sidecar setting
// needs an entry in the row.
RECORD_ARG(TranscriptOptions, quorle::TranscriptOptions, "`TranscriptOptions`");
// estimate_export_size and export_video take the same three records under the same keys, and
// export_video adds projectName in front. Keeping both rows alike lets the page send the payload
// it had estimated on to the export, with only the name added.
RECORD_ARG(VideoExportSettings, quorle::VideoExportSettings, "`VideoExportSettings`");
#undef RECORD_ARG

// A row and its body have to agree on keys, types and shell parts. Take generate_chapters: the row
// has three required and five optional arguments, and the body reads the same three with arg and
// the same five with opt_arg. concurrencyLimit is Usize in the row, which is held as
// std::uint64_t, the type the body asks for. The body uses call.ai_cancel and call.emit, and the
// row asks for AiCancel | CallingWindow. Renaming a key on one side only would leave the body
// asking for something the row does not list.
std::vector<Command> build_table() {
  // A row per command: name, kind, payload arguments in reading order (key,
  // type, optional), what the shell supplies, the reply form, the body (null
  // until its feature is built).
  // clang-format off
  std::vector<Command> t = {
      {"adapt_window_to_screen", Kind::Async, {{"percentage", &args::Number, true}}, CallingWindow, R"(null)", adapt_window_to_screen},
      {"add_hot_word_command", Kind::Sync, {{"word", &args::String}, {"aliases", &args::Strings}}, NoShell, R"(`HotWordItem`)", add_hot_word_command},
      {"add_hot_words_batch_command", Kind::Sync, {{"items", &ListBatchHotWordInput}}, NoShell, R"(array of `HotWordItem`)", add_hot_words_batch_command},
      {"add_not_cn_hot_words_command", Kind::Async, {{"lang", &args::String}, {"words", &args::Strings}, {"aliases", &args::Aliases}, {"endpoint", &args::String}, {"apiKey", &args::String}, {"model", &args::String}, {"needLlm", &args::Bool, true}}, NoShell, R"(array of `HotWordItem`)", add_not_cn_hot_words_command},
      {"ai_correct_subtitle_v2", Kind::Async, {{"segmentsJson", &args::String}, {"audioPath", &args::String, true}, {"lang", &args::String, true}, {"endpoint", &args::String}, {"apiKey", &args::String}, {"model", &args::String}, {"detectionModel", &args::String, true}, {"correctionModel", &args::String, true}, {"apiToken", &args::String}, {"customRules", &args::String, true}, {"concurrencyLimit", &args::Usize, true}, {"useCustomLlmEndpoint", &args::Bool, true}}, AiCancel | CallingWindow, R"(record)", ai_correct_subtitle_v2},
      {"ai_hot_words_replace_subtitle_2", Kind::Async, {{"segmentsJson", &args::String}, {"apiKey", &args::String}, {"apiToken", &args::String}, {"hotwords", &ListHotWordEntry}, {"from", &args::String, true}}, AiCancel | CallingWindow, R"(record)", ai_hot_words_replace_subtitle_2},
      {"ai_proper_noun_correct_subtitle", Kind::Async, {{"segmentsJson", &args::String}, {"apiKey", &args::String}, {"apiToken", &args::String}, {"customRules", &args::String, true}}, AiCancel | CallingWindow, R"(record)", ai_proper_noun_correct_subtitle},
      {"ai_split_subtitle", Kind::Async, {{"segmentsJson", &args::String}, {"maxLineLength", &args::Usize}, {"apiKey", &args::String}, {"apiToken", &args::String}, {"language", &args::String}, {"from", &args::String, true}}, CallingWindow, R"(record)", ai_split_subtitle},
      {"burn_subtitles", Kind::Async, {{"videoPath", &args::String}, {"srtContent", &args::String}, {"outputPath", &args::String}, {"style", &SubtitleStyle, true}}, Application, R"(null)", burn_subtitles},
      {"burn_subtitles_dual", Kind::Async, {{"videoPath", &args::String}, {"mainSrtContent", &args::String}, {"viceSrtContent", &args::String}, {"outputPath", &args::String}, {"mainStyle", &SubtitleStyle, true}, {"viceStyle", &SubtitleStyle, true}}, Application, R"(null)", burn_subtitles_dual},
      {"cancel_ai_operation", Kind::Sync, {}, AiCancel, R"(null)", cancel_ai_operation},
      {"cancel_transcription", Kind::Sync, {}, TranscriptionCancel, R"(null)", cancel_transcription},
      {"check_debug_mode", Kind::Sync, {}, NoShell, R"(boolean)", check_debug_mode},
      {"check_disk_space", Kind::Async, {{"filePath", &args::String}, {"estimatedSize", &args::Usize}}, NoShell, R"(JSON value: `DiskSpaceCheck`)", check_disk_space},
      {"check_plugin_status", Kind::Async, {}, NoShell, R"(JSON value)", check_plugin_status},
      {"check_pr_plugin_status", Kind::Sync, {}, NoShell, R"(JSON value)", check_pr_plugin_status},
      {"check_wav2vec2_model", Kind::Sync, {}, NoShell, R"(boolean)", check_wav2vec2_model},
      {"clear_cli_result_entries", Kind::Async, {{"projectDir", &args::String}, {"mediaFiles", &args::AnyList}}, NoShell, R"(JSON value)", clear_cli_result_entries},
      {"convert_han", Kind::Sync, {{"text", &args::String}, {"direction", &args::String}}, NoShell, R"(record)", convert_han},
      {"convert_srt_to_manuscript_command", Kind::Async, {{"srtContent", &args::String}, {"language", &args::String, true}}, NoShell, R"(string)", convert_srt_to_manuscript_command},
      {"convert_subtitle", Kind::Sync, {{"segmentsJson", &args::String}, {"direction", &args::String}}, NoShell, R"(record)", convert_subtitle},
      {"correct_transcription_with_manuscript", Kind::Async, {{"manuscript", &args::String}, {"transcriptionSegments", &SegmentList}}, NoShell, R"(`ManuscriptMatchResult`)", correct_transcription_with_manuscript},
      {"create_dir_all", Kind::Async, {{"path", &args::String}}, NoShell, R"(null)", create_dir_all},
      {"create_new_video", Kind::Async, {{"projectName", &args::String}, {"videoPaths", &args::Strings}, {"outputName", &args::String, true}}, NoShell, R"(JSON value)", create_new_video},
      {"create_project_folder", Kind::Async, {{"path", &args::String}}, NoShell, R"(null)", create_project_folder},
      {"create_result_directory", Kind::Async, {}, NoShell, R"(string)", create_result_directory},
      {"delete_file", Kind::Async, {{"path", &args::String}}, NoShell, R"(null)", delete_file},
      {"delete_model", Kind::Sync, {{"model", &args::String}}, Application, R"(null)", delete_model},
      {"delete_project_folder", Kind::Async, {{"path", &args::String}}, NoShell, R"(boolean)", delete_project_folder},
      {"download_and_install_pr_plugin", Kind::Async, {}, Application, R"(string)", download_and_install_pr_plugin},
      {"download_model_from_cdn", Kind::Async, {{"model", &args::String}, {"url", &args::String}}, Application, R"(string)", download_model_from_cdn},
      {"download_model_if_needed", Kind::Async, {{"model", &args::String}}, Application, R"(string)", download_model_if_needed},
      {"edit_hot_words_command", Kind::Async, {{"lang", &args::String}, {"remove", &args::Strings}, {"items", &ListHotWordItem}}, NoShell, R"(JSON value)", edit_hot_words_command},
      {"end_task_failed", Kind::Async, {{"apiToken", &args::String}, {"taskId", &args::String}, {"error", &args::String}}, NoShell, R"(boolean)", end_task_failed},
      {"end_task_success", Kind::Async, {{"apiToken", &args::String}, {"taskId", &args::String}, {"taskType", &args::String}, {"segments", &args::AnyList}, {"callNums", &args::U32}, {"inputTokens", &args::U32}, {"outputTokens", &args::U32}, {"asrTime", &args::U32}, {"modelName", &args::String}}, NoShell, R"(boolean)", end_task_success},
      {"ensure_model_cache_preserved", Kind::Async, {}, Application, R"(string)", ensure_model_cache_preserved},
      {"estimate_export_size", Kind::Async, {{"mediaFiles", &ListMediaFileData}, {"cutPoints", &ListCutPointData}, {"exportSettings", &VideoExportSettings}}, NoShell, R"(unsigned integer)", estimate_export_size},
      {"exit_app", Kind::Async, {}, NoShell, R"(none (the process ends))", exit_app},
      {"export_video", Kind::Async, {{"projectName", &args::String}, {"mediaFiles", &ListMediaFileData}, {"cutPoints", &ListCutPointData}, {"exportSettings", &VideoExportSettings}}, NoShell, R"(JSON value)", export_video},
      {"extract_audio_from_video_command", Kind::Async, {{"videoPath", &args::String}, {"outputDir", &args::String}, {"videoName", &args::String}, {"currentFileIndex", &args::Usize, true}, {"totalFiles", &args::Usize, true}}, Application, R"(string)", extract_audio_from_video_command},
      {"extract_coreml_zip", Kind::Sync, {{"zipPath", &args::String}, {"extractToDir", &args::String}}, NoShell, R"(null)", extract_coreml_zip},
      {"extract_zip", Kind::Async, {{"zipPath", &args::String}, {"extractToDir", &args::String}}, NoShell, R"(null)", extract_zip},
      {"fast_correction", Kind::Async, {{"segments", &ListSegmentInput}, {"maxSubtitleLength", &args::U32}, {"apiToken", &args::String}, {"from", &args::String}}, NoShell, R"(array of `SegmentInput`)", fast_correction},
      {"fast_correction_local", Kind::Async, {{"segments", &ListSegmentInput}, {"maxSubtitleLength", &args::U32}, {"apiToken", &args::String}, {"from", &args::String}, {"apiKey", &args::String}, {"language", &args::String}, {"hotwords", &ListHotWordEntry, true}}, AiCancel | CallingWindow, R"(array of `SegmentInput`)", fast_correction_local},
      {"file_exists", Kind::Async, {{"path", &args::String}}, NoShell, R"(boolean)", file_exists},
      {"fix_overlap", Kind::Async, {{"segments", &PageSegmentList}}, NoShell, R"(array of segments)", fix_overlap},
      {"format_manuscript_command", Kind::Async, {{"manuscript", &args::String}}, NoShell, R"(array of strings)", format_manuscript_command},
      {"format_spaces_between_english_and_cjk_command", Kind::Async, {{"segments", &PageSegmentList}}, NoShell, R"(array of segments)", format_spaces_between_english_and_cjk_command},
      {"format_transcribe_result_command", Kind::Async, {{"segments", &PageSegmentList}, {"language", &args::String}}, NoShell, R"(array of segments)", format_transcribe_result_command},
      {"generate_chapters", Kind::Async, {{"segmentsJson", &args::String}, {"prompt", &args::String}, {"apiToken", &args::String}, {"endpoint", &args::String, true}, {"apiKey", &args::String, true}, {"model", &args::String, true}, {"concurrencyLimit", &args::Usize, true}, {"useCustomLlmEndpoint", &args::Bool, true}}, AiCancel | CallingWindow, R"(record)", generate_chapters},
      {"generate_waveform_peaks_json", Kind::Async, {{"inputPath", &args::String}, {"outputDir", &args::String}, {"duration", &args::Number, true}, {"currentFileIndex", &args::Usize, true}, {"totalFiles", &args::Usize, true}, {"fileName", &args::String, true}}, Application, R"(JSON value)", generate_waveform_peaks_json},
      {"get_app_data_dir", Kind::Async, {}, NoShell, R"(string)", get_app_data_dir},
      {"get_app_data_directory", Kind::Async, {}, NoShell, R"(string)", get_app_data_directory},
      {"get_app_json_data", Kind::Async, {}, NoShell, R"(JSON value)", get_app_json_data},
      {"get_app_version", Kind::Async, {}, NoShell, R"(string)", get_app_version},
      {"get_audio_data", Kind::Async, {{"filePath", &args::String}, {"projectName", &args::String, true}}, NoShell, R"(JSON value)", get_audio_data},
      {"get_batch_synthesis_task", Kind::Async, {}, Application, R"(`BatchSynthesisTask` or null)", get_batch_synthesis_task},
      {"get_batch_transcription_task", Kind::Async, {}, Application, R"(`BatchTranscriptionTask` or null)", get_batch_transcription_task},
      {"get_batch_translation_task", Kind::Async, {}, Application, R"(`BatchTranslationTask` or null)", get_batch_translation_task},
      {"get_cli_tool_status", Kind::Sync, {}, Application, R"(record)", get_cli_tool_status},
      {"get_download_dir", Kind::Async, {}, NoShell, R"(string)", get_download_dir},
      {"get_downloaded_models", Kind::Sync, {}, Application, R"(array of strings)", get_downloaded_models},
      {"get_hostname", Kind::Async, {}, NoShell, R"(string)", get_hostname},
      {"get_llm_models", Kind::Async, {}, NoShell, R"(`SupportedModelsResponse`)", get_llm_models},
      {"get_model_cache_dir_path", Kind::Async, {}, Application, R"(string)", get_model_cache_dir_path},
      {"get_model_dir_path", Kind::Async, {}, Application, R"(string)", get_model_dir_path},
      {"get_model_name", Kind::Async, {{"taskName", &args::String}}, Application, R"(string)", get_model_name},
      {"get_os_version", Kind::Async, {}, NoShell, R"(string)", get_os_version},
      {"get_platform", Kind::Async, {}, NoShell, R"(string)", get_platform},
      {"get_pr_plugin_dir", Kind::Sync, {}, NoShell, R"(string)", get_pr_plugin_dir},
      {"get_screen_size", Kind::Async, {}, Application, R"([width, height])", get_screen_size},
      {"get_system_fonts", Kind::Async, {}, NoShell, R"(array of strings)", get_system_fonts},
      {"get_transcription_concurrency_info", Kind::Async, {}, NoShell, R"(`TranscriptionConcurrencyInfo`)", get_transcription_concurrency_info},
      {"get_video_data", Kind::Async, {{"filePath", &args::String}, {"projectName", &args::String, true}}, NoShell, R"(JSON value)", get_video_data},
      {"get_video_duration", Kind::Async, {{"filePath", &args::String}}, NoShell, R"(number)", get_video_duration},
      {"import_media_file", Kind::Async, {{"filePath", &args::String}, {"projectName", &args::String, true}}, CallingWindow, R"(string)", import_media_file},
      {"init_plugin_data", Kind::Async, {}, Application, R"(string)", init_plugin_data},
      {"install_davinci_plugin", Kind::Async, {}, Application, R"(string)", install_davinci_plugin},
      {"install_mac_update", Kind::Async, {{"dmgPath", &args::String}}, NoShell, R"(null)", install_mac_update},
      {"install_windows_update", Kind::Async, {{"exePath", &args::String}}, NoShell, R"(null)", install_windows_update},
      {"load_project", Kind::Async, {{"filePath", &args::String}}, NoShell, R"(string)", load_project},
      {"manuscript_matching_result_api", Kind::Async, {{"segments", &ListSegmentInput}, {"apiToken", &args::String}, {"manuscript", &args::String}}, NoShell, R"(array of `SegmentInput`)", manuscript_matching_result_api},
      {"match_manuscript_with_transcription", Kind::Async, {{"manuscript", &args::String}, {"transcriptionSegments", &SegmentList}}, NoShell, R"(`ManuscriptMatchResult`)", match_manuscript_with_transcription},
      {"merge_hot_words_command", Kind::Async, {{"lang", &args::String}, {"items", &ListHotWordItem}}, NoShell, R"(record)", merge_hot_words_command},
      {"open_file", Kind::Async, {{"path", &args::String}}, NoShell, R"(null)", open_file},
      {"pause_batch_transcription", Kind::Async, {{"taskId", &args::String}}, Application, R"(null)", pause_batch_transcription},
      {"pause_batch_translation", Kind::Async, {{"taskId", &args::String}}, Application, R"(null)", pause_batch_translation},
      {"pending_edits_saved", Kind::Sync, {{"request", &args::Usize}, {"failure", &args::String, true}, {"quit", &args::Bool, true}}, NoShell, R"(null)", pending_edits_saved},
      {"perform_update", Kind::Async, {}, Application, R"(string)", perform_update},
      {"plyingup_segments_command", Kind::Async, {{"segments", &SegmentList}}, NoShell, R"(array of segments)", plyingup_segments_command},
      {"process_multiple_audio", Kind::Async, {{"projectName", &args::String}, {"filePaths", &args::Strings}}, Application, R"(JSON value)", process_multiple_audio},
      {"process_multiple_videos", Kind::Async, {{"projectName", &args::String}, {"filePaths", &args::Strings}}, Application, R"(JSON value)", process_multiple_videos},
      {"register_cli_tool", Kind::Sync, {}, Application, R"(record)", register_cli_tool},
      {"remove_project_store", Kind::Async, {{"name", &args::String}}, NoShell, R"(boolean)", remove_project_store},
      {"remove_video_segments", Kind::Async, {{"inputPath", &args::String}, {"outputPath", &args::String}, {"segments", &args::NumberPairs}}, NoShell, R"(null)", remove_video_segments},
      {"restart_app", Kind::Async, {}, NoShell, R"(none (the process restarts))", restart_app},
      {"resume_batch_transcription", Kind::Async, {{"taskId", &args::String}}, Application | TranscriptionCancel, R"(`BatchTranscriptionTask`)", resume_batch_transcription},
      {"run_correction_api", Kind::Async, {{"srt", &args::String}, {"correctionType", &args::String}, {"apiToken", &args::String}, {"maxLineLength", &args::U32, true}, {"title", &args::String, true}, {"correctionRules", &args::String, true}, {"topLanguage", &args::String, true}, {"bottomLanguage", &args::String, true}, {"targetLang", &args::String, true}, {"manuscript", &args::String, true}}, NoShell, R"(`CorrectionResult`)", run_correction_api},
      {"run_installer", Kind::Async, {{"path", &args::String}}, NoShell, R"(null)", run_installer},
      {"run_llm", Kind::Async, {{"endpoint", &args::String}, {"apiKey", &args::String}, {"model", &args::String}, {"prompt", &args::String}, {"text", &args::String}, {"format", &args::String, true}, {"authToken", &args::String, true}, {"thinking", &args::Bool, true}}, NoShell, R"(`LlmReply`)", run_llm},
      {"run_log", Kind::Async, {{"taskType", &args::String}, {"startTime", &args::String}, {"endTime", &args::String}, {"durationMs", &args::Usize}, {"remark", &args::String, true}, {"status", &args::String}, {"apiToken", &args::String}}, NoShell, R"(null)", run_log},
      {"save_cut_points", Kind::Async, {{"cutPoints", &args::String}, {"filePath", &args::String}}, NoShell, R"(null)", save_cut_points},
      {"save_downloaded_file", Kind::Async, {{"filePath", &args::String}, {"data", &args::Bytes}}, NoShell, R"(null)", save_downloaded_file},
      {"save_project", Kind::Async, {{"projectData", &args::String}, {"filePath", &args::String}}, NoShell, R"(null)", save_project},
      {"save_project_changes", Kind::Async, {{"projectDir", &args::String}, {"changes", &args::Any}, {"record", &args::Any, true}}, NoShell, R"(JSON value)", save_project_changes},
      {"save_video_data_to_project", Kind::Async, {{"projectName", &args::String}, {"filePath", &args::String}, {"videoData", &args::Any}}, NoShell, R"(null)", save_video_data_to_project},
      {"set_app_json_data", Kind::Async, {{"data", &args::Any}}, NoShell, R"(null)", set_app_json_data},
      {"set_model_dir_path", Kind::Async, {{"path", &args::String}}, Application, R"(string)", set_model_dir_path},
      {"setup_dev_environment", Kind::Sync, {}, NoShell, R"(string)", setup_dev_environment},
      {"show_in_folder", Kind::Async, {{"path", &args::String}}, NoShell, R"(null)", show_in_folder},
      {"split_segments_by_len", Kind::Async, {{"segments", &SegmentList}, {"maxLength", &args::Usize}}, NoShell, R"(array of segments)", split_segments_by_len},
      {"split_subtitle", Kind::Sync, {{"segmentsJson", &args::String}, {"maxLineLength", &args::Usize}}, NoShell, R"(record)", split_subtitle},
      {"start_batch_synthesis", Kind::Async, {{"files", &ListBatchSynthesisFileInput}, {"config", &BatchSynthesisConfig}}, Application, R"(`BatchSynthesisTask`)", start_batch_synthesis},
      {"start_batch_transcription", Kind::Async, {{"files", &ListBatchTranscriptionFileInput}, {"config", &BatchTranscriptionConfig}}, Application | TranscriptionCancel, R"(`BatchTranscriptionTask`)", start_batch_transcription},
      {"start_batch_translation", Kind::Async, {{"files", &ListBatchTranslationFileInput}, {"config", &BatchTranslationConfig}}, Application | AiCancel, R"(`BatchTranslationTask`)", start_batch_translation},
      {"start_task", Kind::Async, {{"apiToken", &args::String}, {"taskType", &args::String}, {"modelName", &args::String, true}}, NoShell, R"(string)", start_task},
      {"timeline_to_media_command", Kind::Async, {{"timelineDataJson", &args::String}, {"projectDir", &args::String}, {"timelineName", &args::String}}, NoShell, R"(string)", timeline_to_media_command},
      {"timeline_to_mp3_command", Kind::Async, {{"timelineDataJson", &args::String}, {"projectDir", &args::String}, {"timelineName", &args::String}}, NoShell, R"(`TimelineAudioInfo`)", timeline_to_mp3_command},
      {"transcribe_audio_online", Kind::Async, {{"options", &TranscriptOptions}}, CallingWindow, R"(JSON value)", transcribe_audio_online},
      {"transcribe_audio_sidecar", Kind::Async, {{"audioPath", &args::String}, {"model", &args::String}, {"enableGpu", &args::Bool, true}, {"lang", &args::String, true}, {"enableDtw", &args::Bool, true}, {"maxSubtitleLength", &args::Usize, true}}, Application, R"(`TranscriptionResultFile`)", transcribe_audio_sidecar},
      {"transcript_by_transcribe_rs", Kind::Async, {{"audioPath", &args::String}, {"modelName", &args::String, true}, {"language", &args::String}}, Application, R"(`TranscriptionResultFile`)", transcript_by_transcribe_rs},
      {"translate_bilingual_subtitle", Kind::Async, {{"srtContent", &args::String}, {"sourceLanguage", &args::String}, {"topLanguage", &args::String}, {"bottomLanguage", &args::String}, {"endpoint", &args::String}, {"apiKey", &args::String}, {"model", &args::String}, {"apiToken", &args::String}, {"taskType", &args::String}, {"concurrencyLimit", &args::Usize, true}, {"topCustomPrompt", &args::String, true}, {"bottomCustomPrompt", &args::String, true}, {"useCustomLlmEndpoint", &args::Bool, true}}, AiCancel | CallingWindow, R"(`TranslationResult`)", translate_bilingual_subtitle},
      {"translate_subtitle", Kind::Async, {{"srtContent", &args::String}, {"targetLanguage", &args::String}, {"endpoint", &args::String}, {"apiKey", &args::String}, {"model", &args::String}, {"apiToken", &args::String}, {"taskType", &args::String}, {"concurrencyLimit", &args::Usize, true}, {"customPrompt", &args::String, true}, {"useCustomLlmEndpoint", &args::Bool, true}}, AiCancel | CallingWindow, R"(record)", translate_subtitle},
      {"uninstall_davinci_plugin", Kind::Async, {}, NoShell, R"(string)", uninstall_davinci_plugin},
      {"uninstall_pr_plugin", Kind::Sync, {}, NoShell, R"(string)", uninstall_pr_plugin},
      {"unregister_cli_tool", Kind::Sync, {}, Application, R"(record)", unregister_cli_tool},
      {"verify_model_cache_integrity", Kind::Sync, {}, Application, R"(JSON value)", verify_model_cache_integrity},
  };
  // clang-format on
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  // The sort has to be finished before the rows leave this function, because the lookup assumes
  // ascending names. It also means a new row may be written anywhere in the list. Names should be
  // unique: std::sort does not keep the order of equal elements, so with two rows of one name it
  // would be unspecified which is found.
  return t;
}

}  // namespace

// Gives a read-only view and copies no rows, so it is cheap to call for each lookup. Callers that
// walk the span meet the commands in name order, from adapt_window_to_screen to
// verify_model_cache_integrity.
std::span<const Command> command_table() {
  // A local static is initialized once, on first use, and the language makes other threads wait
  // while that happens, so no lock or start-up call is needed. The rows store addresses of the
  // ArgType constants, which must therefore stay objects that live as long as the program, never
  // temporaries.
  static const std::vector<Command> table = build_table();
  // The span is just a pointer and a length into the static vector. It stays usable because the
  // vector is const and cannot grow or move its rows.
  return table;
}

// Finds a row by its exact name, case included, and answers null when there is none, so a caller
// must test the result before using it. The row belongs to the table and must not be deleted. The
// name is only looked at during the call, so a temporary string will do.
const Command* find_command(std::string_view name) {
  // A local copy of the view, not of the rows. The iterators below lead into the static vector, so
  // the result remains valid when t goes out of scope.
  auto t = command_table();
  // lower_bound passes the element first and the wanted value second, which is why the lambda
  // takes two different types; no Command has to be built for the comparison. It must order names
  // the same way as the sort in build_table, or the halving would skip rows that exist.
  auto it = std::lower_bound(t.begin(), t.end(), name, [](const Command& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first row that is not less than the name, which need not be a match:
  // "get_app" lands on get_app_data_dir and has to be refused. A name beyond the last row, such as
  // "zoom", gives end(), so that test must come first, before it is dereferenced.
  if (it == t.end() || it->name != name) return nullptr;
  // Turns the iterator into a plain pointer to the row itself, so repeated lookups of one name
  // give the same address.
  return &*it;
}

}  // namespace quorle::app
