#pragma once
// Where calls running at once on one context meet with their one-token steps, so that one
// of them runs the steps of all as one graph (each weight read once for all of them) while
// the others wait for their results.
//
// A call is a member from its first one-token step until it leaves (its call ends, however
// it ends). A member that arrives with a step waits while another member is between its
// steps (sampling on the host, embedding its token): it will be back soon. A member that is
// away (a step of several rows, or before its first one-token step) is not waited for. The
// member whose arrival leaves no one between steps takes every waiting step, up to the
// batch's limit, and runs them; with no one else waiting it runs its own step alone, so a
// lone call never waits.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

class core_step_meeting;

// One call's place at a meeting; leaves when destroyed.
class core_step_member {
 public:
  explicit core_step_member(core_step_meeting* meeting) : meeting_(meeting) {}
  ~core_step_member();
  core_step_member(const core_step_member&) = delete;
  core_step_member& operator=(const core_step_member&) = delete;

  core_step_meeting* meeting() const { return meeting_; }
  bool joined() const { return joined_; }
  int waits() const { return waits_; }  // times the member's steps waited for others

 private:
  friend class core_step_meeting;
  enum class phase { between, waiting, taken, away };
  core_step_meeting* meeting_;
  bool joined_ = false;
  phase phase_ = phase::between;
  bool served_ = false;
  void* request_ = nullptr;
  int waits_ = 0;
  std::list<core_step_member*>::iterator at_;
};

class core_step_meeting {
 public:
  // Runs the steps of a batch (their requests, the arriving member's first); each request
  // carries its own outcome.
  using batch_fn = std::function<void(const std::vector<void*>& requests)>;

  explicit core_step_meeting(size_t most_per_batch = 8) : most_(most_per_batch < 1 ? 1 : most_per_batch) {}
  core_step_meeting(const core_step_meeting&) = delete;
  core_step_meeting& operator=(const core_step_meeting&) = delete;

  // Makes `m` a member (its first step does this too): from now on its absence between
  // steps is waited for.
  void join(core_step_member& m);
  // One one-token step of `m` described by `request`. True when a batch ran it (by this
  // member or another; `request` then holds the outcome), false when the member is to run
  // it alone now. `run` is called only with two or more requests.
  bool step(core_step_member& m, void* request, const batch_fn& run);
  // A member's step of several rows: not waited for until it is back.
  void away(core_step_member& m);
  void back(core_step_member& m);
  // Ends the membership; a member that never joined leaves nothing.
  void leave(core_step_member& m);

  // Batches run so far and the requests they held (tests and benchmarks).
  size_t batches() const;
  size_t batched_steps() const;

 private:
  bool can_lead() const;

  const size_t most_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<core_step_member*> members_;  // in order of arrival of their waiting steps
  bool running_ = false;
  size_t batches_ = 0, batched_steps_ = 0;
};

// Ends the membership of a call's member when the call ends, whichever way it ends.
inline core_step_member::~core_step_member() {
  if (meeting_) meeting_->leave(*this);
}
