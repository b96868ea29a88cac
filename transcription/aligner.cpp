/*
 * Keeps one process-wide pointer to the alignment table, swapped atomically; the table itself is
 * not copied, so whatever set_aligner installs must outlive its use.
 */
#include "transcription/aligner.h"

#include <atomic>

namespace quorle::transcription {
namespace {

const Aligner kNone{
    [] () -> Result<AlignModelKind> { return fail(kNoAlignModel); },
    [](const std::string&, const std::string&, double, AlignModelKind) -> Result<ChunkAlignment> {
      return fail(kNoAlignModel);
    },
};
std::atomic<const Aligner*> g_aligner{&kNone};

}  // namespace

const Aligner& aligner() { return *g_aligner.load(); }
void set_aligner(const Aligner* a) { g_aligner.store(a ? a : &kNone); }

}  // namespace quorle::transcription
