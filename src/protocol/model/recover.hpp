// Turning two successive snapshots of one task into the events that lead from the first to the second.
#pragma once

#include <vector>

#include "protocol/model/task.hpp"

namespace kivo::protocol::model {

// The events between two snapshots of a task: an artifact update for each new, grown or changed
// artifact (in the current task's order), then a status update when the status or the task metadata
// changed. Identical snapshots give no events.
std::vector<Event> recover(const Task& previous, const Task& current);

}  // namespace kivo::protocol::model
