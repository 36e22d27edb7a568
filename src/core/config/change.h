#pragma once
// A change of the configuration as the managers hand it to the configuration's owner (Store):
// the change validates itself and applies itself to the in-memory configuration under the
// manager's own lock, and says how to take itself back when the file that records it cannot be
// written, and what the running objects must do once it is recorded.

#include <functional>

#include "base/error.h"

namespace vexa::core::config {

struct Applied {
  // Puts the in-memory configuration back as it was before the change.
  std::function<void()> undo;
  // Runs once the change is recorded, before the next change may start: adjusts what runs
  // (starts, stops or moves channels, rebuilds servers).
  std::function<void()> then;
  // False when the change turned out to change nothing: nothing is written.
  bool changed = true;
};

// Validates and applies one change; an error leaves everything as it was and reaches the caller
// of Apply unchanged.
using Change = std::function<Result<Applied>()>;

// The path every change takes: apply, record, then adjust the running objects. A failure to
// record undoes the change and returns the recording error.
using ApplyFunc = std::function<Status(const Change&)>;

// Persists the whole configuration.
using SaveFunc = std::function<Status()>;

// Applies a change in memory only, for a manager that no application owns (tests, tools).
Status ApplyInMemory(const Change& change);

// The apply path of a manager that saves through `save` alone: one change at a time, the save,
// and the undo when the save fails.
ApplyFunc ApplyWithSave(SaveFunc save);

}  // namespace vexa::core::config
