#include "engine/core/step_meeting.h"

#include <algorithm>

void core_step_meeting::join(core_step_member& m) {
  std::lock_guard lock(mu_);
  if (m.joined_) return;
  m.at_ = members_.insert(members_.end(), &m);
  m.joined_ = true;
  m.phase_ = core_step_member::phase::between;
}

bool core_step_meeting::can_lead() const {
  if (running_) return false;
  return std::none_of(members_.begin(), members_.end(),
                      [](const core_step_member* o) { return o->phase_ == core_step_member::phase::between; });
}

bool core_step_meeting::step(core_step_member& m, void* request, const batch_fn& run) {
  using phase = core_step_member::phase;
  std::unique_lock lock(mu_);
  if (!m.joined_) {
    m.at_ = members_.insert(members_.end(), &m);
    m.joined_ = true;
  }
  // arrival order: the longest waiting go first when more wait than a batch takes
  members_.splice(members_.end(), members_, m.at_);
  m.phase_ = phase::waiting;
  m.served_ = false;
  m.request_ = request;
  changed_.notify_all();  // the others may have waited for this member
  bool waited = false;
  while (!m.served_) {
    if (m.phase_ == phase::waiting && can_lead()) {
      std::vector<core_step_member*> batch{&m};
      for (core_step_member* o : members_)
        if (o != &m && o->phase_ == phase::waiting && batch.size() < most_) batch.push_back(o);
      if (batch.size() == 1) {
        m.phase_ = phase::between;  // its own step now, which the others wait for
        return false;
      }
      std::vector<void*> requests;
      for (core_step_member* o : batch) {
        o->phase_ = phase::taken;
        requests.push_back(o->request_);
      }
      running_ = true;
      lock.unlock();
      // whatever run does, the batch's members are released: a request it did not fill
      // keeps the outcome of a failed step, and its member steps alone
      struct release {
        core_step_meeting& self;
        std::unique_lock<std::mutex>& lock;
        const std::vector<core_step_member*>& batch;
        ~release() {
          lock.lock();
          self.running_ = false;
          ++self.batches_;
          self.batched_steps_ += batch.size();
          // back between their steps at once, so that a member that came while this batch
          // ran waits for them rather than stepping alone
          for (core_step_member* o : batch) {
            o->phase_ = phase::between;
            o->served_ = true;
          }
          self.changed_.notify_all();
        }
      } done{*this, lock, batch};
      run(requests);
      break;
    }
    if (!waited) ++m.waits_;
    waited = true;
    changed_.wait(lock);
  }
  return true;
}

void core_step_meeting::away(core_step_member& m) {
  std::lock_guard lock(mu_);
  if (!m.joined_) return;
  m.phase_ = core_step_member::phase::away;
  changed_.notify_all();
}

void core_step_meeting::back(core_step_member& m) {
  std::lock_guard lock(mu_);
  if (m.joined_) m.phase_ = core_step_member::phase::between;
}

void core_step_meeting::leave(core_step_member& m) {
  std::lock_guard lock(mu_);
  if (!m.joined_) return;
  members_.erase(m.at_);
  m.joined_ = false;
  changed_.notify_all();
}

size_t core_step_meeting::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

size_t core_step_meeting::batched_steps() const {
  std::lock_guard lock(mu_);
  return batched_steps_;
}
