// The meeting of calls' one-token steps: who waits for whom, who runs which batch, and that
// every step runs exactly once whichever way members join, go away and leave.

#include "engine/core/step_meeting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A member's script: 's' a one-token step, 'a' a step of several rows (away from the
// meeting for a moment), 'x' the call failing there (it leaves with steps undone).
struct Case {
  const char* name;
  std::vector<std::string> scripts;
  bool joined_first;                 // every member joins before any steps
  size_t most;                       // the batch limit
  std::map<size_t, size_t> batches;  // batch size → how many ran, when the case fixes them
  std::vector<int> alone;            // per member, the steps it ran alone, when fixed
};

struct Step {
  int member, index;
  int result = -1;  // what the batch wrote
};

TEST(StepMeeting, MembersMeetWaitAndLeaveAsTheirScriptsSay) {
  const Case cases[] = {
      {"a lone member never waits", {"sssss"}, true, 8, {}, {5}},
      {"three in step run every step together", {"ssss", "ssss", "ssss"}, true, 8, {{3, 4}}, {0, 0, 0}},
      // the shortest leaves first: the others then meet in pairs, the longest ends alone
      {"members of different lengths", {"ss", "ssss", "ssssss"}, true, 8, {{3, 2}, {2, 2}}, {0, 0, 2}},
      // the failing member's leave releases the two waiting for it
      {"a member failing mid-loop", {"sssss", "sx", "sssss"}, true, 8, {{3, 1}, {2, 4}}, {0, 0, 0}},
      {"a batch takes at most its limit", {"sss", "sss", "sss", "sss", "sss"}, true, 2, {}, {}},
      {"a member away for a prompt is not waited for", {"ssssssss", "ssassss", "ssssssss"}, true, 8, {}, {}},
      {"members joining at their first step", {"ssssss", "ssss", "ssssssss", "ss"}, false, 8, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_step_meeting meeting(c.most);
    const size_t n = c.scripts.size();
    std::vector<std::unique_ptr<core_step_member>> members;
    for (size_t i = 0; i < n; ++i) members.push_back(std::make_unique<core_step_member>(&meeting));
    if (c.joined_first)
      for (auto& m : members) meeting.join(*m);

    std::mutex mu;
    std::map<size_t, size_t> sizes;
    std::vector<int> alone(n, 0), done(n, 0);
    bool twice = false, too_big = false, wrong = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        core_step_member& me = *members[i];
        int index = 0;
        for (char what : c.scripts[i]) {
          if (what == 'x') break;
          if (what == 'a') {
            meeting.away(me);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            meeting.back(me);
            continue;
          }
          Step step{static_cast<int>(i), index};
          const bool batched = meeting.step(me, &step, [&](const std::vector<void*>& requests) {
            std::lock_guard lock(mu);
            ++sizes[requests.size()];
            too_big |= requests.size() > c.most || requests.size() < 2;
            std::vector<int> seen;
            for (void* r : requests) {
              auto* s = static_cast<Step*>(r);
              for (int m : seen) twice |= m == s->member;
              seen.push_back(s->member);
              s->result = s->member * 1000 + s->index;
            }
          });
          if (!batched) {
            step.result = step.member * 1000 + step.index;
            std::lock_guard lock(mu);
            ++alone[i];
          }
          {
            std::lock_guard lock(mu);
            wrong |= step.result != step.member * 1000 + step.index;
            ++done[i];
          }
          ++index;
        }
        members[i].reset();  // the call ends: its member leaves
      });
    }
    // a deadlock fails the case instead of hanging the test
    auto joined = std::async(std::launch::async, [&] {
      for (auto& t : threads) t.join();
    });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_FALSE(twice) << "a member twice in one batch";
    EXPECT_FALSE(too_big) << "a batch of one or above the limit";
    EXPECT_FALSE(wrong) << "a step given another's result";
    size_t batched_steps = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string& s = c.scripts[i];
      const auto expected = static_cast<int>(
          std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.find('x'), s.size())), 's'));
      EXPECT_EQ(done[i], expected) << "member " << i;
      batched_steps += static_cast<size_t>(expected - alone[i]);
    }
    EXPECT_EQ(meeting.batched_steps(), batched_steps);
    if (!c.batches.empty()) {
      EXPECT_EQ(sizes, c.batches);
    }
    if (!c.alone.empty()) {
      EXPECT_EQ(alone, c.alone);
    }
  }
}

// A lone member's steps neither wait nor take the batch path, joined or not.
TEST(StepMeeting, ALoneMemberStepsAtOnce) {
  core_step_meeting meeting;
  core_step_member me(&meeting);
  int runs = 0;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(meeting.step(me, nullptr, [&](const std::vector<void*>&) { ++runs; }));
  EXPECT_EQ(me.waits(), 0);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(meeting.batches(), 0u);
  // another member that has joined but is away (in its prompt) is not waited for
  core_step_member other(&meeting);
  meeting.join(other);
  meeting.away(other);
  EXPECT_FALSE(meeting.step(me, nullptr, [&](const std::vector<void*>&) { ++runs; }));
  EXPECT_EQ(me.waits(), 0);
}

}  // namespace
