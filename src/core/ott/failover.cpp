/*
 * Turns a channel's configuration into a failover plan and judges from receiver byte counts which
 * input the channel should use. Observe updates one track per receiver in plan order. It then asks
 * either to leave a silent active source for the next healthy input, or to return to the primary
 * after its clean hold. The caller reports each switch it makes through Switched; until then
 * active_ is unchanged.
 */
#include "core/ott/failover.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/ott/channel.h"

namespace vexa::core::ott {

FailoverPlan PlanOf(const Channel& channel) {
  FailoverPlan plan;
  plan.primary = channel.receiver;
  plan.backups = channel.backups;
  // Zero or negative times take the defaults: failover_after 0 gives 3 s, while 7 gives 7 s.
  plan.failover_after =
      std::chrono::seconds(channel.failover_after > 0 ? channel.failover_after : kDefaultFailoverAfter);
  plan.failback_after =
      std::chrono::seconds(channel.failback_after > 0 ? channel.failback_after : kDefaultFailbackAfter);
  return plan;
}

FailoverState::Clock::duration FailoverState::Track::slack() const {
  // With no rhythm learned the slack is 1000 ms; a rhythm of 3750 ms gives 4000 ms.
  return std::max<Clock::duration>(kRecentMedia, rhythm + kFailoverTick);
}

FailoverState::FailoverState(FailoverPlan plan, std::string active, Clock::time_point now)
    : plan_(std::move(plan)), active_(std::move(active)) {
  tracks_[active_].moved = now;
}

std::optional<SourceSwitch> FailoverState::Observe(Clock::time_point now,
                                                   const std::map<std::string, SourceReading>& readings) {
  std::vector<std::string> order;
  order.push_back(plan_.primary);
  order.insert(order.end(), plan_.backups.begin(), plan_.backups.end());

  for (const std::string& id : order) {
    auto it = readings.find(id);
    const SourceReading reading = it == readings.end() ? SourceReading{} : it->second;
    Track& t = tracks_[id];
    // The first reading only stores the count. A receiver therefore becomes healthy only after a
    // later reading shows a change.
    if (reading.running && t.bytes && reading.bytes != *t.bytes) {
      if (t.moved) {
        const Clock::duration gap = now - *t.moved;
        // A longer gap replaces the rhythm at once, and a shorter one pulls it an eighth of the
        // way toward the gap. Gaps over kMaxRhythm are left out.
        if (gap <= kMaxRhythm) t.rhythm = gap > t.rhythm ? gap : (t.rhythm * 7 + gap) / 8;
      }
      t.moved = now;
    }
    t.bytes = reading.bytes;
    t.healthy = reading.running && reading.up && t.moved && now - *t.moved < t.slack();
    if (!t.healthy) {
      t.cleanSince.reset();
    } else if (!t.cleanSince) {
      t.cleanSince = now;
    }
  }

  const Track& active = tracks_[active_];
  // The threshold grows by the slack above kRecentMedia. With rhythm 0 it is the failover time
  // itself; with slack 4000 ms and a 3 s failover time it is 6 s.
  const bool silent =
      !active.moved || now - *active.moved >= plan_.failover_after + (active.slack() - kRecentMedia);
  if (silent) {
    // The next input after the one in use, in order and round, that is healthy.
    auto at = std::find(order.begin(), order.end(), active_);
    const size_t start = at == order.end() ? 0 : static_cast<size_t>(at - order.begin()) + 1;
    for (size_t i = 0; i < order.size(); ++i) {
      // The search wraps round: with order p, b1, b2 and b2 active, p is tried before b1.
      const std::string& id = order[(start + i) % order.size()];
      if (id == active_ || !tracks_[id].healthy) continue;
      return SourceSwitch{active_, id, fmt::format("no media for {} s", plan_.failover_after.count())};
    }
    return std::nullopt;
  }
  if (active_ != plan_.primary) {
    const Track& primary = tracks_[plan_.primary];
    if (primary.cleanSince && now - *primary.cleanSince >= plan_.failback_after)
      return SourceSwitch{active_, plan_.primary,
                          fmt::format("primary back for {} s", plan_.failback_after.count())};
  }
  return std::nullopt;
}

void FailoverState::Switched(const std::string& to, Clock::time_point now) {
  active_ = to;
  // The new source gets the failover time from now, as the first one did.
  Track& t = tracks_[to];
  if (!t.moved || *t.moved < now) t.moved = now;
}

}  // namespace vexa::core::ott
