// Checkpoints of a part's members: values come back, an event is re-armed for its saved time, a
// log drops what came after, a wire's level comes back without its listeners hearing of it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sim/core/snapshot.hpp"

namespace gcsim {
namespace {

struct Part {
  explicit Part(Scheduler& s) : event(s, "PART.tick", [this](Picos) { ++fired; }) {}
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.count, s.name, s.values, s.event, s.log, s.out, s.clock, s.pair);
  }
  std::unique_ptr<snapshot::Saved> save() const { return snapshot::capture(state(*this)); }
  void restore(const snapshot::Saved& s) { snapshot::put(state(*this), s); }

  int count = 0;
  std::string name = "a";
  std::vector<int> values;
  Event event;
  BoundedLog<int> log{2};
  Wire out{"OUT"};
  ClockSignal clock{"HCLK", 16'000'000'000};
  std::array<Wire, 2> pair{Wire{"P0"}, Wire{"P1"}};
  int fired = 0;
};

TEST(Snapshot, PutsBackEveryMemberAsItWas) {
  Scheduler sched;
  Part p(sched);
  int heard = 0;
  p.out.subscribe([&](bool, Picos) { ++heard; });
  p.count = 3;
  p.values = {1, 2};
  p.event.arm(500);
  p.log.push_back(7);
  auto saved = p.save();

  p.count = 9;
  p.name = "changed";
  p.values.push_back(3);
  p.event.disarm();
  p.log.push_back(8);
  p.log.push_back(9);  // counted, not kept
  p.out.set(true, 10);
  p.clock.set(168'000'000'000, 10);
  p.pair[1].set(true, 10);
  ASSERT_EQ(heard, 1);

  p.restore(*saved);
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.event.when(), 500);
  EXPECT_EQ(sched.next_time(), 500);
  EXPECT_EQ(p.log.items(), (std::vector<int>{7}));
  EXPECT_EQ(p.log.total(), 1u);
  EXPECT_FALSE(p.out.level());
  EXPECT_FALSE(p.pair[1].level());
  EXPECT_EQ(p.clock.frequency(), 16'000'000'000);
  EXPECT_EQ(heard, 1) << "a restore is told to no listener";
  EXPECT_GT(saved->bytes(), sizeof(int));

  // The same checkpoint twice: it is not used up.
  p.count = 4;
  p.restore(*saved);
  EXPECT_EQ(p.count, 3);
  sched.run_due(500);
  EXPECT_EQ(p.fired, 1);
}

TEST(Snapshot, ALogPastItsLimitComesBackWithItsLastEntry) {
  BoundedLog<int> log(1);
  log.push_back(1);
  log.push_back(2);
  auto m = log.mark();
  log.push_back(3);
  log.rewind(m);
  EXPECT_EQ(log.total(), 2u);
  EXPECT_EQ(log.back(), 2);
  EXPECT_EQ(log.items(), (std::vector<int>{1}));
}

TEST(Snapshot, AnotherPartsCheckpointIsRefused) {
  Scheduler sched;
  Part p(sched);
  int other = 5;
  auto saved = snapshot::capture(std::tie(other));
  EXPECT_THROW(p.restore(*saved), std::bad_cast);
}

}  // namespace
}  // namespace gcsim
