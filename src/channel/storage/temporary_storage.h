#pragma once
// The store of a channel without archive: keeps nothing. One shared value exists; a variant has
// an archive exactly when its store is not this one.

#include <memory>

#include "channel/storage/segment_storage.h"

namespace vexa::channel::storage {

const std::shared_ptr<SegmentStorage>& TemporaryStorage();

}  // namespace vexa::channel::storage
