#pragma once

#include "platform/processes.h"

namespace nuvari::testing {

// The tests' names of the agent's process scans (platform/processes.h).
using nuvari::machine_processes;
using nuvari::ProcessEntry;
using nuvari::read_process_entry;
using nuvari::read_process_file;
using nuvari::StatOpened;

}  // namespace nuvari::testing
